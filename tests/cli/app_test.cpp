// `open` and `focus` of the built `quillmore` against a scripted app socket, and with none.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "core/fsutil/fd.h"
#include "core/process/run.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

using testing_support::Ran;

// A run that could not be carried out fails the test and yields status -1, which none of the
// expected statuses matches.
Ran run(const fs::path& home, std::vector<std::string> args) {
  process::Command cmd(testing_support::quillmore_binary().string(), std::move(args));
  cmd.env = {{"VOSSALINE_HOME", home.string()}};
  auto r = process::run(cmd, {});
  EXPECT_TRUE(r);
  if (!r) return {-1, "", ""};
  return {r->status.code(), r->out, r->err};
}

// Serves one connection with `reply` and keeps the request line.
std::string serve_once(const fs::path& path, const std::string& reply, const std::function<Ran()>& client, Ran& ran) {
  // The socket listens before the thread and the client start, so a client that connects before
  // `accept` is reached waits in the backlog instead of being refused.
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the path without its terminator, which the zeroed `addr` supplies; the path must
  // therefore be shorter than `sun_path`.
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  std::string line;
  std::thread t([&] {
    // `client` has to connect: this call blocks until it does, and the join below waits for it.
    fsutil::Fd c(::accept(fd.get(), nullptr, nullptr));
    // Reads byte by byte up to the newline, which is dropped, so the expected request lines carry
    // none.
    char ch;
    while (::read(c.get(), &ch, 1) == 1 && ch != '\n') line += ch;
    (void)!::write(c.get(), reply.data(), reply.size());
  });
  ran = client();
  // The thread appends to `line`, so it may be read only after the join. The socket file goes
  // next, because `bind` fails on an existing path and the cases of a test reuse one.
  t.join();
  ::unlink(path.c_str());
  return line;
}

// A copy of the program in a folder of its own, with or without an application beside it.
fs::path program_in(const fs::path& folder) {
  fs::create_directories(folder);
  std::error_code ec;
  // A hard link cannot cross file systems; a copy takes its place when linking fails.
  fs::create_hard_link(testing_support::quillmore_binary(), folder / "quillmore", ec);
  if (ec) fs::copy_file(testing_support::quillmore_binary(), folder / "quillmore");
  return folder / "quillmore";
}

// Like `run`, but for a program at a chosen path, so that a test decides what lies beside it.
Ran run_program(const fs::path& program, const fs::path& home, std::vector<std::string> args) {
  process::Command cmd(program.string(), std::move(args));
  cmd.env = {{"VOSSALINE_HOME", home.string()}};
  auto r = process::run(cmd, {});
  EXPECT_TRUE(r);
  if (!r) return {-1, "", ""};
  return {r->status.code(), r->out, r->err};
}

// The data folder is not created until the third part, so the first two have no socket to connect
// to.
TEST(AppCommands, NobodyListening) {
  testing_support::TempDir dir;
  auto focus = run(dir / "data", {"focus"});
  EXPECT_EQ(focus.status, 1);
  EXPECT_EQ(focus.err, "quillmore: Quillmore isn't running\n");

  // No application beside the program: the launcher says so.
  auto alone = program_in(dir / "alone");
  auto open = run_program(alone, dir / "data", {"open"});
  EXPECT_EQ(open.status, 1);
  EXPECT_EQ(open.err, "quillmore: couldn't launch Quillmore (is it installed?)\n");

  // An application beside it is started, detached, and `open` succeeds at once.
  auto beside = program_in(dir / "beside");
  // The script finds the marker's folder through the variable, so the marker also shows that the
  // environment reached the launched program.
  testing_support::write_file(dir / "beside" / "tamberly", "#!/bin/sh\necho launched > \"$VOSSALINE_HOME/marker\"\n");
  fs::permissions(dir / "beside" / "tamberly", fs::perms::owner_all);
  // The script's redirection creates the marker but not its folder.
  fs::create_directories(dir / "data");
  auto started = run_program(beside, dir / "data", {"open"});
  EXPECT_EQ(started.status, 0) << started.err;
  // The launched program runs detached: wait for its whole mark, giving up only long after any
  // load could explain the wait.
  for (int i = 0; i < 3000 && testing_support::read_file(dir / "data" / "marker") != "launched\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop ends after at most 3000 waits of 20 ms, about a minute; this check then shows what
  // the marker held.
  EXPECT_EQ(testing_support::read_file(dir / "data" / "marker"), "launched\n");
}

// A refusal exits with 1 and prints the reply's `error` text after the program's name, or a fixed
// message when the reply has none.
TEST(AppCommands, RepliesOfTheApplication) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "data");
  auto sock = dir / "data" / "app.sock";
  struct Case {
    std::string cmd, reply;
    int status;
    std::string err;
  } cases[] = {
      {"open", "{\"ok\":true}\n", 0, ""},
      {"focus", "{\"ok\":true}\n", 0, ""},
      {"focus", "{\"ok\":false,\"error\":\"no main window\"}\n", 1, "quillmore: no main window\n"},
      {"open", "{\"ok\":false}\n", 1, "quillmore: the app refused\n"},
  };
  for (const auto& c : cases) {
    Ran ran;
    auto line = serve_once(sock, c.reply, [&] { return run(dir / "data", {c.cmd}); }, ran);
    EXPECT_EQ(line, "{\"cmd\":\"" + c.cmd + "\"}");
    EXPECT_EQ(ran.status, c.status) << c.reply;
    EXPECT_EQ(ran.err, c.err) << c.reply;
  }
}

// Only an explicit `"changed":false` reads as already active: the second reply leaves the member
// out and is reported as a switch.
TEST(AppCommands, AccountUseHandsTheSwitchToTheApplication) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "data");
  auto sock = dir / "data" / "app.sock";
  struct Case {
    std::string reply;
    int status;
    std::string out, err;
  } cases[] = {
      {"{\"ok\":true,\"changed\":false}\n", 0, "already active codex:work\n", ""},
      {"{\"ok\":true}\n", 0, "switched to codex:work\n", ""},
      {"{\"ok\":false,\"error\":\"Unknown account codex:work\"}\n", 1, "", "quillmore: Unknown account codex:work\n"},
      {"{\"ok\":false}\n", 1, "", "quillmore: switch failed\n"},
  };
  for (const auto& c : cases) {
    Ran ran;
    auto line = serve_once(sock, c.reply, [&] { return run(dir / "data", {"account", "use", "codex", "work", "--by", "local"}); }, ran);
    // The whole line is compared as text, so the order of the members counts too.
    EXPECT_EQ(line, R"({"cmd":"switch","provider":"codex","alias":"work","by":"local"})");
    EXPECT_EQ(ran.status, c.status) << c.reply;
    EXPECT_EQ(ran.out, c.out) << c.reply;
    EXPECT_EQ(ran.err, c.err) << c.reply;
  }
}

}  // namespace
