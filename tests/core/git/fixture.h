// Real git repositories in a private HOME for the git engine's tests, and a folder of fake
// programs that can be put first on PATH.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/shell.h"
#include "tests/support/tempdir.h"
#include "core/text.h"

namespace git_test {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::read_file;
using testing_support::write_file;

using testing_support::sh;

inline std::string q(const std::string& s) { return text::shell_quote(s); }

// The error text of a failed result; "" for a success.
template <class R>
std::string failure(const R& r) {
  return r ? std::string() : r.error().message();
}

// HOME and git's identity point into a temporary folder; `repo` is a fresh repository on
// branch "main".
class Repo : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  ScopedEnv nosys{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv global{"GIT_CONFIG_GLOBAL", (tmp.path() / "gitconfig").string()};
  ScopedEnv an{"GIT_AUTHOR_NAME", "Tess"}, ae{"GIT_AUTHOR_EMAIL", "t@example.test"};
  ScopedEnv cn{"GIT_COMMITTER_NAME", "Tess"}, ce{"GIT_COMMITTER_EMAIL", "t@example.test"};
  fs::path repo = tmp.path() / "repo";

  void SetUp() override {
    fs::create_directories(repo);
    in("git init -q -b main .");
  }
  std::string in(const std::string& line) { return sh("cd " + q(repo.string()) + " && " + line); }
  void put(const std::string& rel, const std::string& text) { write_file(repo / rel, text); }
  std::string get(const std::string& rel) { return read_file(repo / rel); }
  void commit_all(const std::string& msg = "c") { in("git add -A && git commit -q -m " + q(msg)); }

  // A fake program `name` first on PATH, its body a shell script.
  fs::path fake(const std::string& name, const std::string& body) {
    fs::path bin = tmp.path() / "bin";
    write_file(bin / name, "#!/bin/sh\n" + body);
    fs::permissions(bin / name, fs::perms::owner_all);
    if (!path_env) path_env.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
    return bin / name;
  }
  std::optional<ScopedEnv> path_env;
};

}  // namespace git_test
