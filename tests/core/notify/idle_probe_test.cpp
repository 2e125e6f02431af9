// The idle probe of this machine speaks to the X display itself, bounded by its deadline: a
// scripted display shows what is asked and answered, a display that takes the connection and
// never answers costs only the deadline, and a real virtual display agrees.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/fsutil/fd.h"
#include "core/platform/idle.h"
#include "core/process/child.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view COOKIE_NAME = "MIT-MAGIC-COOKIE-1";

// An authority file with one entry for any display of any host, as xauth writes it.
std::string wild_entry(const std::string& cookie) {
  std::string out;
  auto counted = [&](std::string_view field) {
    out += static_cast<char>(field.size() >> 8);
    out += static_cast<char>(field.size() & 0xff);
    out += field;
  };
  out += "\xff\xff";  // any family
  counted("");        // any address
  counted("");        // any display
  counted(COOKIE_NAME);
  counted(cookie);
  return out;
}

// `v` as `width` little-endian bytes, the order the probe declares.
void put(std::string& out, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>(v >> (8 * i) & 0xff);
}
void put16(std::string& out, std::uint16_t v) { put(out, v, 2); }
void put32(std::string& out, std::uint32_t v) { put(out, v, 4); }
std::uint32_t get32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// A display on a Unix socket that answers one client as far as its script goes, then keeps the
// connection open without a word until the client leaves.
class ScriptedDisplay {
 public:
  enum class Script { silent, set_up_only, answers };

  ScriptedDisplay(const fs::path& socket, Script script) : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::jthread([this, script] { serve(script); });
  }

  // Shutting the listener down wakes an accept that no client came to.
  ~ScriptedDisplay() { ::shutdown(listener_.get(), SHUT_RDWR); }

  // What the client sent as its authorisation: the protocol name and the cookie.
  std::pair<std::string, std::string> auth() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    return {auth_name_, auth_data_};
  }

 private:
  bool read_exactly(int fd, std::size_t n, std::string& out) {
    std::size_t start = out.size();
    out.resize(start + n);
    for (std::size_t got = 0; got < n;) {
      ssize_t r = ::read(fd, out.data() + start + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static std::size_t padded(std::size_t n) { return n + (4 - n % 4) % 4; }

  void serve(Script script) {
    fsutil::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    std::string setup;
    if (!read_exactly(client.get(), 12, setup)) return;
    std::size_t name_len = static_cast<std::uint8_t>(setup[6]) | static_cast<std::uint8_t>(setup[7]) << 8;
    std::size_t data_len = static_cast<std::uint8_t>(setup[8]) | static_cast<std::uint8_t>(setup[9]) << 8;
    std::string rest;
    if (!read_exactly(client.get(), padded(name_len) + padded(data_len), rest)) return;
    auth_name_ = rest.substr(0, name_len);
    auth_data_ = rest.substr(padded(name_len), data_len);
    if (script != Script::silent) {
      // Success: no vendor, no pixmap formats, one screen with root window 0x1234 and no depths.
      std::string body;
      put32(body, 0);
      put32(body, 0x00200000);
      put32(body, 0x001fffff);
      put32(body, 0);
      put16(body, 0);       // vendor length
      put16(body, 65535);   // maximum request length
      body += '\x01';       // screens
      body += '\x00';       // formats
      body += std::string(6, '\0');
      body += std::string(4, '\0');
      put32(body, 0x1234);  // the root window
      body += std::string(35, '\0');
      body += '\x00';       // depths
      std::string reply = "\x01";
      reply += '\0';
      put16(reply, 11);
      put16(reply, 0);
      put16(reply, static_cast<std::uint16_t>(body.size() / 4));
      reply += body;
      ::write(client.get(), reply.data(), reply.size());
    }
    if (script == Script::answers) {
      std::string query;
      if (!read_exactly(client.get(), 4, query)) return;
      std::size_t words = static_cast<std::uint8_t>(query[2]) | static_cast<std::uint8_t>(query[3]) << 8;
      if (!read_exactly(client.get(), words * 4 - 4, query)) return;
      std::string present(32, '\0');
      present[0] = 1;
      present[8] = query.substr(8, 16) == "MIT-SCREEN-SAVER";
      present[9] = static_cast<char>(140);  // the extension's opcode
      ::write(client.get(), present.data(), present.size());
      std::string info;
      if (!read_exactly(client.get(), 8, info)) return;
      std::string answer(32, '\0');
      answer[0] = 1;
      if (static_cast<std::uint8_t>(info[0]) == 140 && info[1] == 1 && get32(info, 4) == 0x1234) {
        std::string idle;
        put32(idle, 754321);  // milliseconds
        answer.replace(16, 4, idle);
      }
      ::write(client.get(), answer.data(), answer.size());
    }
    char byte;
    while (::read(client.get(), &byte, 1) > 0) {
    }
  }

  fsutil::Fd listener_;
  std::string auth_name_, auth_data_;
  std::jthread thread_;
};

TEST(IdleProbe, AsksTheDisplaysScreenSaverWithTheFittingCookie) {
  TempDir dir;
  testing_support::write_file(dir / "auth", wild_entry("0123456789abcdef"));
  ScopedEnv authority("XAUTHORITY", (dir / "auth").string());
  ScopedEnv display("DISPLAY", (dir / "X0").string());
  ScriptedDisplay server(dir / "X0", ScriptedDisplay::Script::answers);
  EXPECT_EQ(platform::idle::display_seconds(platform::idle::DEADLINE), 754u);
  EXPECT_EQ(server.auth(), (std::pair<std::string, std::string>{std::string(COOKIE_NAME), "0123456789abcdef"}));
}

// A display that takes the connection and never answers, at either step, costs the deadline and
// gives no answer; the deadline is short here so that the test does not wait long.
TEST(IdleProbe, ADisplayThatNeverAnswersCostsOnlyTheDeadline) {
  for (auto script : {ScriptedDisplay::Script::silent, ScriptedDisplay::Script::set_up_only}) {
    TempDir dir;
    ScopedEnv authority("XAUTHORITY", (dir / "none").string());
    ScopedEnv display("DISPLAY", (dir / "X0").string());
    ScriptedDisplay server(dir / "X0", script);
    EXPECT_EQ(platform::idle::display_seconds(200ms), std::nullopt);
    // Without a cookie the client asks with no authorisation at all.
    EXPECT_EQ(server.auth(), (std::pair<std::string, std::string>{}));
  }
}

TEST(IdleProbe, DisplayNamesThatCannotBeReachedWithinABound) {
  TempDir dir;
  testing_support::write_file(dir / "file", "");
  for (const std::string& name : std::vector<std::string>{"", "no-colon", ":x", "unix:1.y", "some.host.example:0",
                                                           (dir / "file").string(), (dir / "missing").string()}) {
    ScopedEnv display("DISPLAY", name);
    EXPECT_EQ(platform::idle::display_seconds(200ms), std::nullopt) << name;
  }
}

// Starts Xvfb with an authority file and returns its display number once it is ready.
struct VirtualDisplay {
  explicit VirtualDisplay(const fs::path& authority) {
    auto pipe = fsutil::make_pipe();
    EXPECT_TRUE(pipe);
    process::Command xvfb("Xvfb", {"-displayfd", "3", "-nolisten", "tcp", "-auth", authority.string(), "-screen", "0",
                                   "320x200x24"});
    xvfb.pass_fds = {{pipe->second.get(), 3}};
    xvfb.in = process::Stdio::null();
    xvfb.out = process::Stdio::null();
    xvfb.err = process::Stdio::null();
    auto started = process::Child::spawn(xvfb);
    EXPECT_TRUE(started);
    if (!started) return;
    child.emplace(std::move(*started));
    pipe->second.reset();
    // Xvfb writes its display number and a line feed once it accepts clients.
    char c;
    while (::read(pipe->first.get(), &c, 1) == 1 && c != '\n') number += c;
  }
  std::optional<process::Child> child;
  std::string number;
};

TEST(IdleProbe, ARealDisplayAnswersTheRightCookieOnly) {
  TempDir dir;
  testing_support::write_file(dir / "server-auth", wild_entry("server-cookie-16"));
  testing_support::write_file(dir / "good", wild_entry("server-cookie-16"));
  testing_support::write_file(dir / "bad", wild_entry("another-cookie16"));
  VirtualDisplay xvfb(dir / "server-auth");
  ASSERT_FALSE(xvfb.number.empty());
  ScopedEnv display("DISPLAY", ":" + xvfb.number);
  {
    ScopedEnv authority("XAUTHORITY", (dir / "good").string());
    auto idle = platform::idle::display_seconds(platform::idle::DEADLINE);
    ASSERT_TRUE(idle);
    EXPECT_LT(*idle, 3600u);
  }
  ScopedEnv authority("XAUTHORITY", (dir / "bad").string());
  EXPECT_EQ(platform::idle::display_seconds(platform::idle::DEADLINE), std::nullopt);
}

}  // namespace
