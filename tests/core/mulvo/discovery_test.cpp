/*
 * Checks how the client names its session, derives its config, state, socket and manifest paths,
 * finds the executable and builds the command that launches it. Inputs arrive through process-wide
 * state, namely environment variables, the current folder and files in temporary folders, so each
 * test sets these through scoped objects before it calls into `mulvo`. Objects declared later are
 * destroyed first, so the order of declarations matters. The last test goes furthest: it runs a
 * shell script through the built command and checks what that child process received.
 */
#include "core/mulvo/discovery.h"

#include <unistd.h>

#include <openssl/sha.h>
#include <fmt/format.h>

#include "core/fsutil/fd.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// Two padded digits per byte give 64 characters; byte 0x0a must come out as "0a", since an
// unpadded "a" would shift the rest.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// Runs the body with the current folder set to `dir`, restoring it afterwards.
struct ScopedCwd {
  // The old folder is read in the initializer, before the body switches, so a failed switch throws
  // with the process still where it was.
  explicit ScopedCwd(const std::filesystem::path& dir) : old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // The folder in `old` must still exist here: this overload throws on failure, and a throw out of
  // a destructor ends the process.
  ~ScopedCwd() { std::filesystem::current_path(old); }
  std::filesystem::path old;
};

}  // namespace

TEST(MulvoDiscovery, SessionNames) {
  // 64 characters is the longest accepted name. Three dots pass because only "." and ".." have a
  // meaning as path parts, and "default" is well-formed here even though `app_session` refuses it.
  for (std::string ok : std::vector<std::string>{"a.b_c-1", std::string(64, 'x'), "...", "Default", "default"})
    EXPECT_TRUE(mulvo::validate_session(ok)) << ok;
  // The last two are a UTF-8 letter outside ASCII and a byte that is not UTF-8 at all; the error
  // must hand back the exact bytes it was given.
  for (std::string bad : std::vector<std::string>{"", std::string(65, 'x'), ".", "..", "a b", "a/b", "caf\xc3\xa9", "\xff"}) {
    auto r = mulvo::validate_session(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), mulvo::Error::Kind::invalid_session);
    EXPECT_EQ(r.error().text(), bad);
  }
}

// An unset variable and one that is not UTF-8 both fall back to "quillmore", but an empty one is
// an error. The refusal of "default" is case-sensitive, so "Default" passes.
TEST(MulvoDiscovery, AppSession) {
  struct Case {
    std::optional<std::string> env;
    std::string result;  // the session, or the error text
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "quillmore", true},
           {"work", "work", true},
           {"Default", "Default", true},
           {"\xff\xfe", "quillmore", true},
           {"default", "refusing to use the default Mulvo session", false},
           {"a/b", "invalid session name \"a/b\": use ASCII letters, numbers, '.', '_' or '-' (max 64)", false},
           {"", "invalid session name \"\": use ASCII letters, numbers, '.', '_' or '-' (max 64)", false},
       }) {
    ScopedEnv env("TAMBERLY_SESSION", c.env);
    auto r = mulvo::app_session();
    // Fixes which side `r` holds, so the next line can compare either the session or the error
    // message with the same field.
    ASSERT_EQ(r.has_value(), c.ok) << c.result;
    EXPECT_EQ(r ? *r : r.error().message(), c.result);
  }
}

TEST(MulvoDiscovery, HomesAndSocketPaths) {
  {
    ScopedEnv home("HOME", "/Users/a");
    EXPECT_EQ(mulvo::config_home(), "/Users/a/.config/quillmore");
    EXPECT_EQ(mulvo::state_home(), "/Users/a/.local/state/quillmore");
    EXPECT_EQ(*mulvo::socket_path(std::nullopt), "/Users/a/.config/quillmore/mulvo/mulvo.sock");
    EXPECT_EQ(*mulvo::socket_path("default"), "/Users/a/.config/quillmore/mulvo/mulvo.sock");
    // A named session gets its own folder under `sessions`, while no session and "default" share
    // the socket one level up.
    EXPECT_EQ(*mulvo::socket_path("work"),
              "/Users/a/.config/quillmore/mulvo/sessions/work/mulvo.sock");
    // The name becomes a folder, so it is validated first: `sessions/../mulvo.sock` would
    // otherwise lead back to the default session's socket.
    EXPECT_EQ(mulvo::socket_path("..").error().kind(), mulvo::Error::Kind::invalid_session);
    EXPECT_EQ(mulvo::manifest_path(),
              "/Users/a/.config/quillmore/mulvo/agent-detection/agy.toml");
  }
  ScopedEnv home("HOME", std::nullopt);
  // Without HOME the paths turn relative to the current folder instead of failing.
  EXPECT_EQ(mulvo::config_home(), ".config/quillmore");
  EXPECT_EQ(mulvo::state_home(), ".local/state/quillmore");
}

TEST(MulvoDiscovery, DiscoverSearchesOnlyAbsolutePathEntries) {
  TempDir dir;
  testing_support::write_file(dir / "rel/mulvo", "#!/bin/sh\n");
  // A folder with the right name must not count as the executable; the search has to go on to the
  // next entry.
  std::filesystem::create_directories(dir / "folder/mulvo");
  testing_support::write_file(dir / "bin/mulvo", "#!/bin/sh\n");
  testing_support::write_file(dir / "real/mulvo-real", "#!/bin/sh\n");
  std::filesystem::create_directories(dir / "link");
  std::filesystem::create_symlink(dir / "real/mulvo-real", dir / "link/mulvo");
  // From here "rel" leads to an existing file, so a miss proves that relative entries are skipped.
  // The guard is declared after `dir`, so the process leaves the folder before `dir` is destroyed.
  ScopedCwd cwd(dir.path());
  // A value here would win over PATH and hide what the cases test.
  ScopedEnv explicit_path("TAMBERLY_MULVO", std::nullopt);

  struct Case {
    std::string path;
    std::optional<std::filesystem::path> found;
  };
  const std::string folder = (dir / "folder").string(), bin = (dir / "bin").string(),
                    link = (dir / "link").string();
  // In the first case "rel" is skipped, `folder/mulvo` is a folder, and `bin/mulvo` is found. In
  // the second, `link` comes before `bin`, and the result is the link's own path, not its target
  // `real/mulvo-real`.
  for (const auto& c : std::vector<Case>{
           {"rel:" + folder + ":" + bin, dir / "bin/mulvo"},
           {":" + link + ":" + bin, dir / "link/mulvo"},
           {"rel", std::nullopt},
           {"", std::nullopt},
           {folder, std::nullopt},
       }) {
    ScopedEnv path("PATH", c.path);
    // The empty entry and "rel" would find a "mulvo" in the current folder; they are skipped.
    testing_support::write_file(dir / "mulvo", "#!/bin/sh\n");
    auto r = mulvo::discover();
    if (c.found) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(*r, *c.found);
    } else {
      // `*r` is read only when the assertion fails, which is when `r` holds a path.
      ASSERT_FALSE(r) << c.path << " found " << *r;
      EXPECT_EQ(r.error().message(),
                "mulvo binary not found (set TAMBERLY_MULVO or put mulvo on PATH)");
    }
  }
  ScopedEnv unset_path("PATH", std::nullopt);
  EXPECT_FALSE(mulvo::discover());
}

TEST(MulvoDiscovery, ExplicitExecutableAndBundledCopy) {
  TempDir dir;
  testing_support::write_file(dir / "bin/mulvo", "#!/bin/sh\n");
  ScopedEnv path("PATH", (dir / "bin").string());
  {
    // Taken as given, without looking at it.
    ScopedEnv explicit_path("TAMBERLY_MULVO", "/nonexistent/mulvo");
    EXPECT_EQ(*mulvo::discover(), "/nonexistent/mulvo");
  }
  {
    // An empty value counts as unset, so the search falls back to PATH.
    ScopedEnv explicit_path("TAMBERLY_MULVO", "");
    EXPECT_EQ(*mulvo::discover(), dir / "bin/mulvo");
  }
  // Nothing beside the test program: the bundled copy is missing, whatever PATH holds.
  auto sidecar = mulvo::sidecar();
  // `sidecar` gives the path where the bundled copy would be, even with no file there; `bundled`
  // is the call that fails when it is absent.
  ASSERT_TRUE(sidecar);
  EXPECT_EQ(sidecar->filename(), "mulvo");
  EXPECT_EQ(sidecar->parent_path(), std::filesystem::canonical("/proc/self/exe").parent_path());
  auto bundled = mulvo::bundled();
  ASSERT_FALSE(bundled);
  EXPECT_EQ(bundled.error().kind(), mulvo::Error::Kind::not_found);
}

TEST(MulvoDiscovery, ManifestIsWrittenOnlyWhenItDiffers) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  auto text = mulvo::manifest_text();
  // Size, line count and digest together pin the text byte for byte. A deliberate edit needs a new
  // digest, and new counts where they change.
  EXPECT_EQ(text.size(), 1564u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 68);
  EXPECT_EQ(sha256_hex(text), "12f19c78b49a3e167443f552b53431e1fd18f459092ef109defc829c58b09cbe");
  EXPECT_NE(text.find("regex = ['(?m)^\\s*\u2500{3,}\\s*esc to cancel\\b']\n"), std::string::npos);

  auto path = dir / ".config/quillmore/mulvo/agent-detection/agy.toml";
  // True means the file was written. The folders above it do not exist yet, so the call has to
  // create them as well.
  EXPECT_TRUE(mulvo::sync_manifests());
  EXPECT_EQ(testing_support::read_file(path), text);
  // Identical: left untouched (its old modification time stays).
  auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  // A full day back, so that a rewrite would show even where file times are coarse.
  std::filesystem::last_write_time(path, old_time);
  EXPECT_FALSE(mulvo::sync_manifests());
  EXPECT_EQ(std::filesystem::last_write_time(path), old_time);

  // One extra newline is enough to count as different, and the whole file is replaced.
  testing_support::write_file(path, std::string(text) + "\n");
  EXPECT_TRUE(mulvo::sync_manifests());
  EXPECT_EQ(testing_support::read_file(path), text);

  // The folder cannot be created: a file stands where it should be.
  TempDir blocked;
  testing_support::write_file(blocked / ".config/quillmore/mulvo", "not a folder");
  ScopedEnv other_home("HOME", blocked.path().string());
  // False also covers a failed write, so a caller cannot tell it from "already identical".
  EXPECT_FALSE(mulvo::sync_manifests());
}

TEST(MulvoDiscovery, LaunchCommandCleansTheEnvironment) {
  TempDir dir;
  // A stand-in that reports its arguments, its environment and whether its input is empty.
  testing_support::write_file(dir / "bin/mulvo",
                              "#!/bin/sh\nprintf 'arg=%s\\n' \"$@\"\nenv\n"
                              "if read -r line; then echo input=yes; else echo input=none; fi\n");
  // The script needs its execute bit before it can be spawned.
  std::filesystem::permissions(dir / "bin/mulvo", std::filesystem::perms::owner_all);
  ScopedEnv home("HOME", dir.path().string());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  // The prefix match is case-sensitive and includes the underscore: `MULVO_SOCKET` and the bare
  // `MULVO_` go, `MULVO` and `mulvo_lower` stay. `QUILLMORE_MULVO_CONFIG_HOME` does not start with
  // it and must be replaced by a value derived from HOME.
  ScopedEnv a("MULVO_SOCKET", "/elsewhere.sock");
  ScopedEnv b("MULVO_", "bare");
  ScopedEnv c("MULVO", "kept");
  ScopedEnv d("mulvo_lower", "kept");
  ScopedEnv e("NO_COLOR", "1");
  ScopedEnv f("QUILLMORE_MULVO_CONFIG_HOME", "/stale");

  auto cmd = mulvo::command(dir / "bin/mulvo", "work");
  cmd.arg("server");
  cmd.out = process::Stdio::pipe();
  auto child = process::Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message();
  // Read before waiting: a child that fills the pipe blocks until someone reads, and waiting first
  // could then hang. The limit is 1 MiB.
  auto out = fsutil::read_to_end(child->take_stdout().get(), 1 << 20);
  ASSERT_TRUE(child->wait());
  ASSERT_TRUE(out);
  std::vector<std::string> lines;
  // Keeps only lines ended by a newline: "a\nb\n" gives "a" and "b", with no empty last entry.
  for (size_t start = 0, end; (end = out->find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(out->substr(start, end - start));
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // The shell's `printf` repeats its format for each argument, so the three arguments are the
  // first three lines, ahead of the output of `env`. The session must come before the caller's own
  // arguments.
  std::vector<std::string> args(lines.begin(), lines.begin() + 3);
  EXPECT_EQ(args, (std::vector<std::string>{"arg=--session", "arg=work", "arg=server"}));
  EXPECT_TRUE(has("QUILLMORE_MULVO_CONFIG_HOME=" + (dir / ".config/quillmore").string()));
  EXPECT_TRUE(has("QUILLMORE_MULVO_STATE_HOME=" + (dir / ".local/state/quillmore").string()));
  EXPECT_TRUE(has("MULVO=kept"));
  EXPECT_TRUE(has("mulvo_lower=kept"));
  // Not the bundled copy: PATH is inherited unchanged.
  EXPECT_TRUE(has("PATH=/usr/bin:/bin"));
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("MULVO_")) << line;
    EXPECT_FALSE(line.starts_with("NO_COLOR=")) << line;
  }
  // The test sets only `out`, so the empty input comes from `command` itself.
  EXPECT_TRUE(has("input=none"));

  auto without_session = mulvo::command(dir / "bin/mulvo", std::nullopt);
  EXPECT_TRUE(without_session.args.empty());
}
