// The writers of user state replace their file whole: a reader that opened the old file keeps
// reading the complete old content while the new one takes its name, nothing is ever written in
// place (where a kill half-way would leave a mixture or an empty file), and no temporary file
// stays behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/accounts/identity.h"
#include "core/accounts/store.h"
#include "core/fsutil/fd.h"
#include "core/insights/activity.h"
#include "core/machine/devices.h"
#include "core/mulvo/discovery.h"
#include "core/notify/store.h"
#include "core/quota/cache.h"
#include "core/secrets/registry.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string read_from_start(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

TEST(StateFiles, EveryWriterReplacesItsFileWhole) {
  struct Writer {
    std::string name;
    // Writes the state numbered `n` (1 or 2, each with its own content) and returns its file.
    std::function<fs::path(const fs::path& data, int n)> write;
  };
  const std::vector<Writer> writers = {
      {"quota cache",
       [](const fs::path& data, int n) {
         quota::cache::Cache cache;
         quota::Row row;
         row.provider = "codex";
         row.name = "work";
         row.fetched_at = n;
         cache.accounts["codex:work"] = row;
         EXPECT_TRUE(quota::cache::save(data, cache));
         return data / "quota-cache.json";
       }},
      {"notification store",
       [](const fs::path&, int n) {
         notify::store::Config config{"https://relay" + std::to_string(n) + ".example", std::nullopt};
         EXPECT_TRUE(notify::store::save(notify::store::config_path(), config));
         return notify::store::config_path();
       }},
      {"insights activity",
       [](const fs::path& data, int n) {
         EXPECT_TRUE(insights::activity::save(data / "insights", R"({"1700000000":[)" + std::to_string(n) + "]}"));
         return data / "insights/activity.json";
       }},
      {"secrets registry",
       [](const fs::path&, int n) {
         secrets::state::Secret secret;
         secret.id = "3f2b8c1e-4d5a-4b6c-8e7f-0a1b2c3d4e5f";
         secret.name = "token" + std::to_string(n);
         EXPECT_TRUE(secrets::registry::save({secret}));
         return secrets::registry::path();
       }},
      {"device registry",
       [](const fs::path& data, int n) {
         machine::devices::Device device;
         device.fp = "SHA256:device";
         device.name = "phone " + std::to_string(n);
         EXPECT_TRUE(machine::devices::save_devices({device}));
         return data / "devices.json";
       }},
  };
  for (const Writer& writer : writers) {
    TempDir dir;
    const fs::path data = dir / "data";
    ScopedEnv home("VOSSALINE_HOME", data.string());
    const fs::path file = writer.write(data, 1);
    fsutil::Fd old(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(old) << writer.name;
    const std::string first = read_from_start(old.get());
    ASSERT_FALSE(first.empty()) << writer.name;

    writer.write(data, 2);
    EXPECT_EQ(read_from_start(old.get()), first) << writer.name << ": the old file was written in place";
    const std::string second = testing_support::read_file(file);
    EXPECT_NE(second, first) << writer.name;
    EXPECT_FALSE(second.empty()) << writer.name;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << writer.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << writer.name;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
      EXPECT_NE(entry.path().extension(), ".tmp") << writer.name << ": " << entry.path();
  }
}

// The folders a writer makes for its own state are private from the start, whatever the umask,
// while a folder of the user's that they lie in (the home folder) keeps its mode. Where a writer
// owns the folder outright, a copy that an earlier version left open is made private again.
TEST(StateFiles, EveryWriterMakesItsFoldersPrivate) {
  struct Writer {
    std::string name;
    std::function<void(const fs::path& data)> write;
    // The folder the writer keeps private also when it exists, relative to the temporary
    // folder; empty when it only makes new folders private.
    fs::path owned;
  };
  const std::vector<Writer> writers = {
      {"account store", [](const fs::path&) { EXPECT_TRUE(accounts::store::save({})); }, "a/data"},
      {"identity log",
       [](const fs::path&) {
         EXPECT_TRUE(accounts::identity::append(
             accounts::identity::observed(accounts::Agent::codex, "a1:0123456789abcdef", "work")));
       },
       "a/data"},
      {"device registry", [](const fs::path&) { EXPECT_TRUE(machine::devices::save_devices({})); }, "a/data"},
      {"notification store",
       [](const fs::path&) {
         EXPECT_TRUE(notify::store::save(notify::store::config_path(), {"https://relay.example", std::nullopt}));
       },
       "a/data/notify"},
      {"multiplexer config",
       [](const fs::path&) {
         fs::remove(mulvo::manifest_path());
         EXPECT_TRUE(mulvo::sync_manifests());
       },
       "home/.config/quillmore"},
      {"secrets registry", [](const fs::path&) { EXPECT_TRUE(secrets::registry::save({})); }, ""},
      {"quota cache", [](const fs::path& data) { EXPECT_TRUE(quota::cache::save(data, {})); }, ""},
  };
  const mode_t old_umask = ::umask(022);
  for (const Writer& writer : writers) {
    TempDir dir;
    const fs::path data = dir / "a/data";
    ScopedEnv data_env("VOSSALINE_HOME", data.string());
    ScopedEnv home_env("HOME", (dir / "home").string());
    fs::create_directory(dir / "home");
    ::chmod((dir / "home").c_str(), 0755);

    writer.write(data);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (!entry.is_directory()) continue;
      const mode_t expected = entry.path() == dir / "home" ? 0755 : 0700;
      EXPECT_EQ(testing_support::mode_of(entry.path()), expected) << writer.name << ": " << entry.path();
    }
    if (writer.owned.empty()) continue;
    ::chmod((dir / writer.owned).c_str(), 0755);
    writer.write(data);
    EXPECT_EQ(testing_support::mode_of(dir / writer.owned), 0700u) << writer.name;
  }
  ::umask(old_umask);
}

}  // namespace
