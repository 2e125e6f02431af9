#include "desktop/shell/sockets.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "core/secrets/state.h"
#include "tests/support/tempdir.h"

namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// A socket file with nobody behind it.
void stale_socket(const std::filesystem::path& p) {
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, p.c_str());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
}

TEST(AppSocket, PrivateAndRefusedWhileAnotherServes) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "data" / "app.sock";
  auto first = shell::app_socket::bind(path);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(S_ISSOCK(mode_of(path)));
  EXPECT_EQ(mode_of(path) & 0777, 0600u);
  EXPECT_EQ(mode_of(dir.path() / "data") & 0777, 0700u) << "the data directory it made";
  auto second = shell::app_socket::bind(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another Quillmore is serving app.sock");
}

TEST(AppSocket, StaleSocketReplacedOtherEntriesLeftAlone) {
  testing_support::TempDir dir;
  const auto stale = dir.path() / "stale.sock";
  stale_socket(stale);
  EXPECT_TRUE(shell::app_socket::bind(stale));

  const auto file = dir.path() / "file.sock";
  std::ofstream(file) << "keep";
  auto refused = shell::app_socket::bind(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File exists (os error 17)");
  EXPECT_TRUE(S_ISREG(mode_of(file)));
}

// The app socket answers a bounded number of connections at once: idle ones hold their places,
// one more hears "busy" at once, and a place given back serves the next request.
TEST(AppSocket, ConnectionsBeyondTheCapHearBusy) {
  // The loop serves for the rest of the process, so its folder does too.
  static testing_support::TempDir dir;
  const auto path = dir.path() / "app.sock";
  auto listener = shell::app_socket::bind(path);
  ASSERT_TRUE(listener) << listener.error();
  auto ops = std::make_shared<control::app_socket::Operations>();
  ops->request = [](std::string_view) -> std::expected<void, std::string> { return {}; };
  // Idle connections hold their places for as long as the test needs them.
  std::thread([fd = std::move(*listener), ops]() mutable {
    shell::app_socket::accept_loop(std::move(fd), ops, std::chrono::hours(1));
  }).detach();
  auto connect = [&] {
    fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  auto reply = [](const control::app_socket::Outcome& o) {
    const auto* r = std::get_if<control::app_socket::Response>(&o);
    return r == nullptr ? std::string("no reply") : r->ok ? std::string("ok") : r->error.value_or("");
  };
  ASSERT_EQ(reply(control::app_socket::send(path, "open")), "ok");
  std::vector<fsutil::Fd> idle;
  for (int i = 0; i < shell::app_socket::max_connections; ++i) idle.push_back(connect());
  // The busy answer comes once every idle connection has been taken up.
  const std::string busy(shell::app_socket::busy_error);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string last;
  while ((last = reply(control::app_socket::send(path, "open"))) != busy && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(last, busy);
  // An idle connection that goes gives its place back.
  idle.pop_back();
  while ((last = reply(control::app_socket::send(path, "open"))) != "ok" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(last, "ok");
}

class SecretsSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::getenv("VOSSALINE_HOME") ? std::getenv("VOSSALINE_HOME") : "";
    setenv("VOSSALINE_HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) unsetenv("VOSSALINE_HOME"); else setenv("VOSSALINE_HOME", old_.c_str(), 1);
  }
  testing_support::TempDir dir_;
  std::string old_;
};

TEST_F(SecretsSocket, MadePrivateAndStaleOnesReplaced) {
  std::filesystem::create_directories(dir_.path() / "secrets");
  std::filesystem::permissions(dir_.path() / "secrets", std::filesystem::perms::owner_all);
  stale_socket(secrets::socket_path());
  // The broker serves for the rest of the process (the second start's probe is answered on a
  // connection thread), so its state lives as long.
  static secrets::State state(std::vector<secrets::state::Secret>{});
  shell::start_secrets_socket(state);
  EXPECT_TRUE(state.broker_listening.load());
  EXPECT_EQ(mode_of(secrets::socket_path()) & 0777, 0600u);

  // A second process finds the live broker and makes nothing.
  secrets::State other(std::vector<secrets::state::Secret>{});
  shell::start_secrets_socket(other);
  EXPECT_FALSE(other.broker_listening.load());
}

TEST_F(SecretsSocket, RegularFileLeftAlone) {
  std::filesystem::create_directories(dir_.path() / "secrets");
  std::filesystem::permissions(dir_.path() / "secrets", std::filesystem::perms::owner_all);
  std::ofstream(secrets::socket_path()) << "keep";
  secrets::State state(std::vector<secrets::state::Secret>{});
  shell::start_secrets_socket(state);
  EXPECT_FALSE(state.broker_listening.load());
  EXPECT_TRUE(S_ISREG(mode_of(secrets::socket_path())));
}

}  // namespace
