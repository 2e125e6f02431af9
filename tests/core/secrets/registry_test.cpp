#include <gtest/gtest.h>

#include <sys/stat.h>

#include "secrets/registry.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

std::string record(int i, const std::string& extra = "") {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return std::string(R"({"id":")") + id + R"(","name":"secret )" + std::to_string(i) + R"(","version":1)" + extra + "}";
}

std::string array(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + record(i);
  return out + "]";
}

struct Registry : ::testing::Test {
  TempDir dir;
  ScopedEnv home{"VOSSALINE_HOME", (dir / "data").string()};
  fs::path file() { return dir / "data/secrets/registry.json"; }
  void put(const std::string& text, mode_t mode = 0600) {
    ASSERT_TRUE(secrets::registry::ensure());
    write_file(file(), text);
    ::chmod(file().c_str(), mode);
  }
};

TEST_F(Registry, MissingFileMeansStorageWithoutRecordsAndAPrivateFolder) {
  auto r = secrets::registry::load();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  struct stat st;
  ASSERT_EQ(::stat((dir / "data/secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Registry, ContentRules) {
  std::string pad(65536 - array(1).size(), ' ');
  struct Case {
    std::string name, text;
    bool storage;
    size_t records = 0;
  } cases[] = {
      {"one record", array(1), true, 1},
      {"exactly 65536 bytes", array(1) + pad, true, 1},
      {"65537 bytes", array(1) + pad + " ", false},
      {"200 records", array(200), true, 200},
      {"201 records", array(201), false},
      {"version 0", "[" + record(1) + "," + R"({"id":"00000000-0000-4000-8000-000000000009","name":"n","version":0})" + "]", false},
      {"id not a uuid", R"([{"id":"abc","name":"n","version":1}])", false},
      {"simple uuid form", R"([{"id":"0000000000004000800000000000000a","name":"n","version":1}])", true, 1},
      {"empty name", R"([{"id":"00000000-0000-4000-8000-000000000001","name":"","version":1}])", false},
      {"81-byte name", R"([{"id":"00000000-0000-4000-8000-000000000001","name":")" + std::string(81, 'n') + R"(","version":1}])", false},
      {"control character in name", R"([{"id":"00000000-0000-4000-8000-000000000001","name":"a\tb","version":1}])", false},
      {"empty project", "[" + record(1, R"(,"project":"")") + "]", false},
      {"null project", "[" + record(1, R"(,"project":null,"provider":"github")") + "]", true, 1},
      {"duplicate id", "[" + record(1) + "," + record(1) + "]", false},
      {"same name, other ids", R"([{"id":"00000000-0000-4000-8000-000000000001","name":"n","version":1},)"
                               R"({"id":"00000000-0000-4000-8000-000000000002","name":"n","version":2}])", true, 2},
      {"not JSON", "[", false},
      {"an object", R"({"id":"x"})", false},
      {"negative version", R"([{"id":"00000000-0000-4000-8000-000000000001","name":"n","version":-1}])", false},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto r = secrets::registry::load();
    EXPECT_EQ(r.has_value(), c.storage) << c.name;
    if (r) EXPECT_EQ(r->size(), c.records) << c.name;
  }
}

TEST_F(Registry, OnlyAPrivateRegularFileOfThisUserIsRead) {
  put(array(1), 0640);
  EXPECT_FALSE(secrets::registry::load());
  put(array(1), 0600);
  EXPECT_TRUE(secrets::registry::load());
  fs::rename(file(), dir / "data/secrets/real.json");
  fs::create_symlink(dir / "data/secrets/real.json", file());
  EXPECT_FALSE(secrets::registry::load());
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_FALSE(secrets::registry::load());
}

TEST_F(Registry, AnOpenSecretsFolderIsNeverTrusted) {
  ASSERT_TRUE(secrets::registry::ensure());
  ::chmod((dir / "data/secrets").c_str(), 0755);
  EXPECT_EQ(secrets::registry::ensure().error(), "storage_unavailable");
  EXPECT_FALSE(secrets::registry::load());
  // An existing folder is only tested, never changed.
  struct stat st;
  ::stat((dir / "data/secrets").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(Registry, UnusableDataDirectoryMeansNoStorage) {
  write_file(dir / "blocker", "");
  ScopedEnv bad("VOSSALINE_HOME", (dir / "blocker/data").string());
  EXPECT_FALSE(secrets::registry::load());
}

}  // namespace
