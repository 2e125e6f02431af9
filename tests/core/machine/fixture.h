// A private world for one machine test: HOME, the data directory, the SSH host-key folder and
// the connection-sharing folder all live in a temporary folder, and a folder of fake programs
// comes first on PATH.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/machine/catalogue.h"
#include "tests/support/shell.h"
#include "tests/support/tempdir.h"
#include "core/text.h"

namespace machine_test {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

using testing_support::sh;

inline std::string quote(const std::string& s) { return text::shell_quote(s); }

// Machines of the catalogue the tests pair, list and strip: this one and two paired ones.
inline const machine::Machine LOCAL{"local", "Mini", "", "quillmore", true, false};
inline const machine::Machine MINI{"m1", "Mini", "mini", "default", true, false};
inline const machine::Machine STUDIO{"m2", "Studio", "studio", "work", true, false};

// Whether `text` is `n` characters of `allowed`, then `tail`.
inline bool made_of(const std::string& text, size_t n, const std::string& allowed, const std::string& tail = "") {
  if (text.size() != n + tail.size() || text.substr(n) != tail) return false;
  return text.substr(0, n).find_first_not_of(allowed) == std::string::npos;
}
inline bool hex64(const std::string& text) { return made_of(text, 64, "0123456789abcdef"); }

// A new ed25519 key pair at `path`; returns the public key line.
inline std::string make_key(const fs::path& path, const std::string& comment = "test") {
  fs::create_directories(path.parent_path());
  sh("ssh-keygen -q -t ed25519 -N '' -C " + quote(comment) + " -f " + quote(path.string()));
  std::string pub = testing_support::read_file(path.string() + ".pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  return pub;
}

// "ssh-ed25519 <blob>" of a public key line.
inline std::string key_only(const std::string& line) {
  auto first = line.find(' ');
  auto second = line.find(' ', first + 1);
  return line.substr(0, second);
}

inline std::string fingerprint(const std::string& pub) {
  std::string out = sh("printf '%s\\n' " + quote(pub) + " | ssh-keygen -l -f -");
  auto a = out.find(' ');
  auto b = out.find(' ', a + 1);
  return out.substr(a + 1, b - a - 1);
}

class World {
 public:
  World()
      : home_env_("HOME", (dir_ / "home").string()),
        data_env_("VOSSALINE_HOME", (dir_ / "data").string()),
        ssh_dir_env_("VOSSALINE_SSH_DIR", (dir_ / "hostkeys").string()),
        runtime_env_("XDG_RUNTIME_DIR", dir_.path().string()),
        path_env_("PATH", (dir_ / "bin").string() + ":" + original_path()),
        user_env_("USER", "tester"),
        log_env_("FAKE_SSH_LOG", (dir_ / "ssh.log").string()) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "hostkeys");
    sh("ssh-keygen -q -t ed25519 -N '' -C host -f " + quote((dir_ / "hostkeys/ssh_host_ed25519_key").string()));
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return dir_ / "home"; }
  fs::path data() const { return dir_ / "data"; }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path host_keys() const { return dir_ / "hostkeys"; }
  fs::path authorized_keys() const { return home() / ".ssh/authorized_keys"; }
  std::string host_pub() const {
    std::string pub = testing_support::read_file(host_keys() / "ssh_host_ed25519_key.pub");
    while (!pub.empty() && pub.back() == '\n') pub.pop_back();
    return pub;
  }

  // Puts the fake `name` of tests/fakes first on PATH.
  void use_fake(const std::string& name) const {
    fs::remove(bin() / name);
    fs::create_symlink(testing_support::tests_dir() / "fakes" / name, bin() / name);
    // The fake multiplexer's launcher runs the program beside it.
    if (name == "mulvo" && !fs::exists(bin() / "mulvo_fake.py"))
      fs::create_symlink(testing_support::tests_dir() / "fakes/mulvo_fake.py", bin() / "mulvo_fake.py");
  }
  // Puts a program with the shell `body` first on PATH under `name`.
  void script(const std::string& name, const std::string& body) const {
    fs::remove(bin() / name);  // never write through a link to a shared fake
    testing_support::write_file(bin() / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin() / name, fs::perms::owner_all);
  }
  // The calls the fake ssh recorded, one line each.
  std::vector<std::string> ssh_calls() const {
    std::vector<std::string> out;
    std::string log = testing_support::read_file(dir_ / "ssh.log");
    size_t start = 0;
    while (start < log.size()) {
      auto nl = log.find('\n', start);
      out.push_back(log.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

 private:
  static std::string original_path() {
    const char* p = std::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }

  TempDir dir_;
  ScopedEnv home_env_, data_env_, ssh_dir_env_, runtime_env_, path_env_, user_env_, log_env_;
};

}  // namespace machine_test
