// A paired machine reached over the loopback sshd (loopback.h): logins run the built `quillmore`
// with their own home, data folder and host key, and a fake `agy` that reports one Antigravity
// account ("Remote@Example.com", half its quota left). This side has its own home, data folder
// and host key, reads the machine catalogue from the fake multiplexer (`catalog.json` of the
// test's folder, to be written by the test) and reaches the server through the fake `ssh`.
#pragma once
#include <gtest/gtest.h>

#include "tests/integration/ssh/loopback.h"

namespace loopback {

inline const char* REMOTE_AGY_STATUS = R"({"userStatus":{"email":"Remote@Example.com","cascadeModelConfigData":{"clientModelConfigs":[
  {"label":"Gemini 3 Pro","quotaInfo":{"remainingFraction":0.5,"resetTime":"2030-01-01T05:00:00Z"}}]}}})";

class PairedMachine : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  fs::path bin = dir / "bin";
  fs::path remote_bin = dir / "remote-bin";
  std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::unique_ptr<Sshd> sshd;  // reset to take the machine away
  std::optional<ScopedEnv> real_config;
  ScopedEnv home{"HOME", (dir / "local-home").string()};
  ScopedEnv data{"VOSSALINE_HOME", (dir / "data").string()};
  ScopedEnv host_keys{"VOSSALINE_SSH_DIR", (dir / "local-keys").string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  ScopedEnv path{"PATH", bin.string() + ":" + original_path};
  ScopedEnv user{"USER", user_name()};
  ScopedEnv real_ssh{"FAKE_SSH_REAL", "/usr/bin/ssh"};
  ScopedEnv mulvo{"TAMBERLY_MULVO", (testing_support::tests_dir() / "fakes/mulvo").string()};
  ScopedEnv catalog{"FAKE_MULVO_CATALOG", (dir / "catalog.json").string()};
  ScopedEnv session{"TAMBERLY_SESSION", std::nullopt};
  ScopedEnv mulvo_home{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};
  ScopedEnv ssh_log{"FAKE_SSH_LOG", std::nullopt};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", (dir / "claude").string()};
  ScopedEnv codex{"CODEX_HOME", (dir / "codex").string()};

  PairedMachine() {
    fs::create_directories(bin);
    fs::create_directories(remote_bin);
    fs::create_directories(dir / "claude/projects");
    fs::create_directories(dir / "local-home");
    for (std::string fake : {"ssh", "mulvo", "mulvo_fake.py"})
      fs::create_symlink(testing_support::tests_dir() / "fakes" / fake, bin / fake);
    fs::create_symlink(testing_support::quillmore_binary(), bin / "quillmore");
    write_file(dir / "remote-status.json", REMOTE_AGY_STATUS);
    write_file(remote_bin / "agy", "#!/bin/sh\ncat " + (dir / "remote-status.json").string() + "\n");
    fs::permissions(remote_bin / "agy", fs::perms::owner_all);
    keygen(dir / "local-keys/ssh_host_ed25519_key");
    // Logins share the test's D-Bus session, so the paired machine's saved logins live in the
    // test's private keyring.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    sshd = std::make_unique<Sshd>(dir.path(), remote_bin.string() + ":" + bin.string() + ":/usr/local/bin:/usr/bin:/bin",
                                  bus ? std::string("DBUS_SESSION_BUS_ADDRESS=") + bus : "");
    real_config.emplace("FAKE_SSH_REAL_CONFIG", sshd->client_config().string());
  }
};

}  // namespace loopback
