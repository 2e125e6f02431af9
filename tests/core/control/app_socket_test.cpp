#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/control/app_socket.h"
#include "core/fsutil/fd.h"
#include "tests/support/tempdir.h"
#include "tests/support/trickle.h"

namespace {

struct Recorder {
  std::vector<std::string> requests, switches;
  control::app_socket::Operations ops() {
    control::app_socket::Operations o;
    o.request = [this](std::string_view cmd) -> std::expected<void, std::string> {
      requests.emplace_back(cmd);
      if (cmd == "focus") return std::unexpected(std::string("no main window"));
      return {};
    };
    o.switch_to = [this](std::string_view p, std::string_view a, std::string_view by) -> std::expected<bool, std::string> {
      switches.push_back(std::string(p) + ":" + std::string(a) + ":" + std::string(by));
      if (by.empty()) return std::unexpected(std::string("Invalid --by"));
      return a == "work";
    };
    return o;
  }
};

TEST(AppSocket, Replies) {
  Recorder rec;
  auto ops = rec.ops();
  const std::string bad = R"({"ok":false,"error":"bad request: unknown variant `switch`, expected one of `open`, `focus`, `reload`"})";
  struct Case {
    std::string line, reply;
  } cases[] = {
      {R"({"cmd":"open","extra":1})", R"({"ok":true})"},
      {R"({"cmd":"focus"})", R"({"ok":false,"error":"no main window"})"},
      {R"({"cmd":"reload"})", R"({"ok":true})"},
      {R"({"cmd":"switch","provider":"codex","alias":"work","by":"local"})", R"({"ok":true,"changed":true})"},
      {R"({"by":"local","alias":"home","provider":"claude","cmd":"switch"})", R"({"ok":true,"changed":false})"},
      {R"({"cmd":"switch","provider":"codex","alias":"work","by":""})", R"({"ok":false,"error":"Invalid --by"})"},
      {R"({"cmd":"switch","provider":"codex","alias":"work"})", bad},
      {R"({"cmd":"switch","provider":"gemini","alias":"work","by":"local"})", bad},
      {R"({"cmd":"switch","provider":"codex","alias":"a","alias":"b","by":"local"})", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(control::app_socket::reply_to(c.line, ops), c.reply) << c.line;
  EXPECT_EQ(control::app_socket::reply_to("", ops).substr(0, 34), R"({"ok":false,"error":"bad request: )");
  EXPECT_EQ(control::app_socket::reply_to(R"({"cmd":"open","cmd":"open"})", ops).substr(0, 34), R"({"ok":false,"error":"bad request: )");
  // Every successful switch, changed or not, reloads the front end; a refused one does not.
  EXPECT_EQ(rec.requests, (std::vector<std::string>{"open", "focus", "reload", "reload", "reload"}));
}

TEST(AppSocket, ConnectionOverARealPair) {
  Recorder rec;
  auto ops = rec.ops();
  auto exchange = [&](const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread t([&, fd = fds[1]] {
      control::app_socket::answer(fd, ops);
      ::close(fd);
    });
    (void)!::write(fds[0], bytes.data(), bytes.size());
    ::shutdown(fds[0], SHUT_WR);
    std::string got;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    t.join();
    ::close(fds[0]);
    return got;
  };
  EXPECT_EQ(exchange("{\"cmd\":\"open\"}"), "{\"ok\":true}\n");  // no final line feed
  EXPECT_EQ(exchange("{\"cmd\":\"open\"}\nmore"), "{\"ok\":true}\n");
  EXPECT_EQ(exchange("{\"cmd\":\"op\xff\"}\n"), "");  // not UTF-8: no reply
  EXPECT_EQ(exchange("").substr(0, 34), R"({"ok":false,"error":"bad request: )");
}

// A line trickled a byte at a time, never ended, is given up when its whole time is up: the
// connection is closed without a reply and nothing is done, however short each pause was.
TEST(AppSocket, ATrickledLineIsCutOffAtItsDeadline) {
  Recorder rec;
  auto ops = rec.ops();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  fsutil::Fd client(fds[0]);
  std::thread server([&, fd = fds[1]] {
    control::app_socket::answer(fd, ops, std::chrono::milliseconds(200));
    ::close(fd);
  });
  auto reply = testing_support::trickle(client.get(), R"({"cmd":"open"})", std::chrono::milliseconds(20), 3000);
  server.join();
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(rec.requests.empty());
}

TEST(AppSocket, ClientDecoding) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {R"({"ok":true})", true},
      {R"({"ok":false,"error":"no"})", true},
      {R"({"ok":true,"x":[1,2],"changed":false})", true},
      {R"({"ok":true,"ok":true})", false},
      {R"({"error":"no"})", false},
      {R"({"ok":"true"})", false},
      {R"({"ok":true} x)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(control::app_socket::decode(c.line).has_value(), c.ok) << c.line;
  auto r = control::app_socket::decode(R"({"ok":true})");
  EXPECT_FALSE(r->error);
  EXPECT_FALSE(r->changed);
}

TEST(AppSocket, ClientAgainstListenersAndNone) {
  testing_support::TempDir dir;
  auto path = dir / "app.sock";
  EXPECT_TRUE(std::holds_alternative<control::app_socket::NoListener>(control::app_socket::send(path, "open")));
  auto listen_at = [&] {
    fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.native().size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
  };
  { auto stale = listen_at(); }  // closed: the file stays, nobody accepts
  EXPECT_TRUE(std::holds_alternative<control::app_socket::NoListener>(control::app_socket::send(path, "open")));
  ::unlink(path.c_str());

  auto listener = listen_at();
  std::string seen;
  std::string reply = "{\"ok\":true,\"changed\":false}\n";
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      fsutil::Fd c(::accept(listener.get(), nullptr, nullptr));
      char ch;
      std::string line;
      while (::read(c.get(), &ch, 1) == 1 && ch != '\n') line += ch;
      seen += line + "|";
      if (i == 0) (void)!::write(c.get(), reply.data(), reply.size());
      else {
        std::string big(70000, ' ');  // a reply line that never ends is cut off
        (void)!::write(c.get(), big.data(), big.size());
      }
    }
  });
  auto out = control::app_socket::switch_to(path, "codex", "w\"o\\rk\n", "local");
  ASSERT_TRUE(std::holds_alternative<control::app_socket::Response>(out));
  EXPECT_EQ(std::get<control::app_socket::Response>(out).changed, false);
  auto big = control::app_socket::send(path, "focus");
  server.join();
  ASSERT_TRUE(std::holds_alternative<std::string>(big));
  EXPECT_EQ(seen, R"({"cmd":"switch","provider":"codex","alias":"w\"o\\rk\n","by":"local"}|{"cmd":"focus"}|)");
}

}  // namespace
