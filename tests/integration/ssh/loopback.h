// A real OpenSSH server on 127.0.0.1 for one test, with everything of its own in a temporary
// folder: config, host key, port, pid file and the authorized_keys file of a home folder that
// the test (and every `quillmore` it runs) uses as HOME. The forced commands and logins it
// serves run with that HOME, so nothing ever touches the real ~/.ssh.
//
// The test's own `ssh` (found first on PATH) is the fake from tests/fakes in pass-through mode:
// it runs the real client with a config file of this folder, which names the server "loop",
// the client key and a known_hosts file holding the server's key. Logins get the same
// environment, so a forced command that uses `ssh` reaches the same server the same way, and
// connection sharing stays inside the test's folder.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/fsutil/fd.h"
#include "core/process/run.h"
#include "core/process/child.h"
#include "tests/support/tempdir.h"

namespace loopback {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::write_file;

inline std::string run_or_throw(process::Command c) {
  auto r = process::run(std::move(c), {});
  if (!r || !r->status.success()) throw std::runtime_error("set-up command failed: " + (r ? r->err : r.error().message()));
  return r->out;
}

inline std::string keygen(const fs::path& path) {
  fs::create_directories(path.parent_path());
  run_or_throw(process::Command("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path.string()}));
  std::string pub = read_file(path.string() + ".pub");
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  return pub;
}

// The type and blob of a key line, without its comment.
inline std::string key_only(const std::string& line) { return line.substr(0, line.find(' ', line.find(' ') + 1)); }

inline int free_port() {
  fsutil::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free port");
  return ntohs(a.sin_port);
}

inline bool accepts(int port) {
  fsutil::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

inline std::string user_name() {
  const char* u = std::getenv("USER");
  if (u && *u) return u;
  return ::geteuid() == 0 ? "root" : std::to_string(::geteuid());
}

class Sshd {
 public:
  // `root` is the test's folder; `path` the PATH that logins and forced commands get;
  // `extra_env` more "NAME=value" words for their environment (for example the test's D-Bus
  // session, so that logins reach the same keyring).
  Sshd(const fs::path& root, const std::string& path, const std::string& extra_env = "")
      : root_(root), dir_(root / "sshd"), home_(root / "home"), port_(free_port()) {
    fs::create_directories(dir_);
    fs::create_directories(home_ / ".ssh");
    host_pub_ = keygen(host_keys() / "ssh_host_ed25519_key");
    client_pub_ = keygen(dir_ / "client/id_ed25519");
    // The client's key may log in normally (it reaches the multiplexer bridge like a user would).
    write_file(home_ / ".ssh/authorized_keys", client_pub_ + "\n");
    write_file(dir_ / "client/known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " + host_pub_ + "\n");
    write_file(client_config(), "Host loop\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) + "\n  User " +
                                    user_name() + "\nHost *\n  IdentityFile " + (dir_ / "client/id_ed25519").string() +
                                    "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                    (dir_ / "client/known_hosts").string() +
                                    "\n  GlobalKnownHostsFile /dev/null\n  StrictHostKeyChecking yes\n");
    write_file(dir_ / "sshd_config",
               "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                   (host_keys() / "ssh_host_ed25519_key").string() + "\nPidFile " + (dir_ / "sshd.pid").string() +
                   "\nAuthorizedKeysFile " + (home_ / ".ssh/authorized_keys").string() +
                   "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                   "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nUseDNS no\nLogLevel VERBOSE\n"
                   "AllowUsers " + user_name() + "\nSetEnv HOME=" + home_.string() + " VOSSALINE_SSH_DIR=" +
                   host_keys().string() + " PATH=" + path + " XDG_RUNTIME_DIR=" + root.string() +
                   " FAKE_SSH_REAL=/usr/bin/ssh FAKE_SSH_REAL_CONFIG=" + client_config().string() +
                   (extra_env.empty() ? "" : " " + extra_env) + "\n");
    // A root sshd needs its privilege-separation folder, which the system service normally makes.
    if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
    process::Command c("/usr/sbin/sshd", {"-D", "-e", "-f", (dir_ / "sshd_config").string()});
    c.in = process::Stdio::null();
    log_ = fsutil::Fd(::open((dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    c.out = process::Stdio::from_fd(log_.get());
    c.err = process::Stdio::from_fd(log_.get());
    auto child = process::Child::spawn(c);
    if (!child) throw std::runtime_error("cannot start sshd: " + child.error().message());
    child_.emplace(std::move(*child));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!accepts(port_)) {
      if (std::chrono::steady_clock::now() > deadline || child_->try_wait().value_or(std::nullopt))
        throw std::runtime_error("sshd did not start: " + read_file(dir_ / "sshd.log"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~Sshd() {
    // Connection-sharing masters outlive their clients by a minute; end them with the server.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / ("qm-ssh-" + std::to_string(::geteuid())), ec))
      (void)process::run(process::Command("/usr/bin/ssh", {"-F", "/dev/null", "-o", "ControlPath=" + e.path().string(),
                                                               "-O", "exit", "loop"}),
                             {});
    if (child_) {
      child_->kill(SIGTERM);
      if (!child_->wait_or_kill(std::chrono::steady_clock::now() + std::chrono::seconds(5)))
        child_->kill_and_reap();
    }
  }

  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int port() const { return port_; }
  const fs::path& home() const { return home_; }
  fs::path host_keys() const { return dir_ / "hostkeys"; }
  fs::path client_config() const { return dir_ / "client/config"; }
  const std::string& host_pub() const { return host_pub_; }
  std::string log() const { return read_file(dir_ / "sshd.log"); }

  // A login to the server with `identity` as a device would make it: its own config, the
  // server's key pinned, no agent and no user configuration.
  process::Command login(const fs::path& identity, std::vector<std::string> remote = {}) const {
    process::Command c("/usr/bin/ssh", {"-F", "/dev/null", "-i", identity.string(), "-o", "IdentitiesOnly=yes",
                                        "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                                        "UserKnownHostsFile=" + (dir_ / "client/known_hosts").string(), "-o",
                                        "GlobalKnownHostsFile=/dev/null", "-p", std::to_string(port_),
                                        user_name() + "@127.0.0.1"});
    for (auto& r : remote) c.arg(std::move(r));
    c.remove_env("SSH_AUTH_SOCK");
    return c;
  }

 private:
  fs::path root_, dir_, home_;
  int port_;
  std::string host_pub_, client_pub_;
  fsutil::Fd log_;
  std::optional<process::Child> child_;
};

// This side of a loopback machine: its own home in the test's folder and the fake `ssh` first on
// PATH, passing through to the real client and the server "loop"; its log in ssh.log.
struct Client {
  testing_support::TempDir dir;
  fs::path bin = dir / "bin";
  std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  Sshd sshd{dir.path(), "/usr/local/bin:/usr/bin:/bin"};
  ScopedEnv home{"HOME", (dir / "local-home").string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  ScopedEnv path{"PATH", bin.string() + ":" + original_path};
  ScopedEnv user{"USER", user_name()};
  ScopedEnv real_ssh{"FAKE_SSH_REAL", "/usr/bin/ssh"};
  ScopedEnv real_config{"FAKE_SSH_REAL_CONFIG", sshd.client_config().string()};
  ScopedEnv ssh_log{"FAKE_SSH_LOG", (dir / "ssh.log").string()};

  Client() {
    fs::create_directories(bin);
    fs::create_directories(dir / "local-home");
    fs::create_symlink(testing_support::tests_dir() / "fakes/ssh", bin / "ssh");
  }
};

// This machine paired with itself: HOME is the server's home (so a login lands where this side
// keeps its keys), its only network is the loopback (a device dials 127.0.0.1 from 127.0.0.0/8),
// `tailscale` is absent, and the fakes of `ssh`, `ip` and the multiplexer come first on PATH. The
// machine catalogue is `catalog.json` of the test's folder, written by the test.
struct SelfPair {
  testing_support::TempDir dir;
  fs::path bin = dir / "bin";
  std::string original_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  Sshd sshd{dir.path(), bin.string() + ":/usr/local/bin:/usr/bin:/bin"};
  ScopedEnv home{"HOME", sshd.home().string()};
  ScopedEnv data{"VOSSALINE_HOME", (dir / "data").string()};
  ScopedEnv host_keys{"VOSSALINE_SSH_DIR", sshd.host_keys().string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  ScopedEnv path{"PATH", bin.string() + ":" + original_path};
  ScopedEnv user{"USER", user_name()};
  ScopedEnv real_ssh{"FAKE_SSH_REAL", "/usr/bin/ssh"};
  ScopedEnv real_config{"FAKE_SSH_REAL_CONFIG", sshd.client_config().string()};
  ScopedEnv ip_dir{"FAKE_IP_DIR", (dir / "ip").string()};
  ScopedEnv mulvo{"TAMBERLY_MULVO", (testing_support::tests_dir() / "fakes/mulvo").string()};
  ScopedEnv catalog{"FAKE_MULVO_CATALOG", (dir / "catalog.json").string()};
  ScopedEnv session{"TAMBERLY_SESSION", std::nullopt};
  ScopedEnv mulvo_home{"QUILLMORE_MULVO_CONFIG_HOME", std::nullopt};
  ScopedEnv ssh_log{"FAKE_SSH_LOG", std::nullopt};

  SelfPair() {
    fs::create_directories(bin);
    for (std::string fake : {"ssh", "ip", "mulvo", "mulvo_fake.py"})
      fs::create_symlink(testing_support::tests_dir() / "fakes" / fake, bin / fake);
    write_file(bin / "tailscale", "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / "tailscale", fs::perms::owner_all);
    write_file(dir / "ip/route.json", R"([{"dst":"default","dev":"lo","flags":[]}])");
    write_file(dir / "ip/addr-lo.json",
               R"([{"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8}]}])");
  }

  std::string authorized_keys() { return read_file(sshd.home() / ".ssh/authorized_keys"); }
};

}  // namespace loopback
