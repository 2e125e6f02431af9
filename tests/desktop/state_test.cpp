#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>

#include "desktop/live/mulvo.h"
#include "desktop/commands/notify.h"
#include "tests/support/tempdir.h"
#include "desktop/terminal/terms.h"

namespace {

using namespace std::chrono_literals;

// A terminal over a real child and a real socket pair; `peer` is the child's side of the control
// channel, read by the test.
struct Fixture {
  terminal::Terminal terminal;
  int peer = -1;
  pid_t pid = 0;
  ~Fixture() {
    if (peer >= 0) ::close(peer);
  }
};

Fixture open_terminal(const char* script) {
  Fixture f;
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  f.peer = sv[1];
  f.terminal.target = {std::nullopt, "quillmore", "%1"};
  f.terminal.control = std::make_shared<terminal::ControlChannel>();
  f.terminal.control->fd = fsutil::Fd(sv[0]);
  f.terminal.child = std::make_shared<terminal::AttachChild>();
  auto child = process::Child::spawn(process::Command("/bin/sh", {"-c", script}));
  EXPECT_TRUE(child);
  f.pid = child->pid();
  f.terminal.child->child = std::move(*child);
  return f;
}

std::string read_line(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

bool reaped(const std::shared_ptr<terminal::AttachChild>& c) {
  std::lock_guard lock(c->mutex);
  return c->child->status().has_value();
}

TEST(Terms, CloseReleasesTheTerminalAndKillsAChildThatStays) {
  terminal::Terms terms;
  terms.release_wait = 100ms;
  auto f = open_terminal("exec sleep 30");
  auto child = f.terminal.child;
  auto id = terms.add(f.terminal);
  EXPECT_TRUE(terms.contains(id));
  terms.close(id + 1000);  // not open: nothing changes
  EXPECT_EQ(terms.size(), 1u);
  terms.close(id);
  EXPECT_FALSE(terms.contains(id));
  EXPECT_EQ(read_line(f.peer), R"({"type":"terminal.release"})");
  char c;
  EXPECT_EQ(::read(f.peer, &c, 1), 0);  // the channel was shut for writing
  while (terms.releasing() > 0) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(reaped(child));
  EXPECT_TRUE(child->child->status()->signaled());
}

TEST(Terms, PageLoadReleasesEveryTerminalAndExitKillsTheirChildren) {
  terminal::Terms terms;
  terms.release_wait = 30s;  // the releases are still waiting when the exit comes
  auto a = open_terminal("exec sleep 30");
  auto b = open_terminal("exec sleep 30");
  auto c = open_terminal("exit 0");
  terms.add(a.terminal);
  terms.add(b.terminal);
  terms.release_all();
  EXPECT_EQ(terms.size(), 0u);
  EXPECT_EQ(terms.releasing(), 2u);
  // An open terminal whose child has been reaped already gets no signal.
  {
    std::lock_guard lock(c.terminal.child->mutex);
    ASSERT_TRUE(c.terminal.child->child->wait());
  }
  terms.add(c.terminal);
  terms.kill_all();
  EXPECT_EQ(terms.size(), 0u);
  for (auto* f : {&a, &b}) {
    // The exit signals; the release thread, seeing the child end, reaps it and leaves the queue.
    while (!reaped(f->terminal.child)) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(f->terminal.child->child->status()->signal(), SIGKILL);
  }
  while (terms.releasing() > 0) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(c.terminal.child->child->status()->exited());
}

TEST(Mulvo, InvalidateDropsTheCatalogue) {
  live::Mulvo mulvo(live::Endpoint::make(machine::Transport::local(), std::unexpected(std::string("bad session")), std::nullopt));
  EXPECT_EQ(mulvo.local()->session().error(), "bad session");
  EXPECT_FALSE(mulvo.local()->ledger);
  testing_support::TempDir dir;
  testing_support::ScopedEnv home("VOSSALINE_HOME", dir.path().string());
  auto local = live::Endpoint::make(machine::Transport::local(), std::string("quillmore"), std::nullopt);
  ASSERT_TRUE(local->ledger);
  EXPECT_EQ(local->ledger->path(), dir / "created-quillmore.json");
  mulvo.invalidate_catalog();
  EXPECT_FALSE(mulvo.catalog_cached());
  mulvo.forget("unknown");
}

struct RecordingWatcher : commands::notify::Watcher {
  std::atomic<int>* stops;
  explicit RecordingWatcher(std::atomic<int>* s) : stops(s) {}
  void stop() override { ++*stops; }
};

// A watcher whose supervisor has ended by itself (it failed) is stopped, which frees its lock,
// and a new one is started in the next cycle; one still running is kept. The loop runs on the
// test's thread, and its fourth cycle asks it to stop.
TEST(Notify, TheStarterReplacesAWatcherThatEndedByItself) {
  struct Ending : commands::notify::Watcher {
    std::atomic<int>* stops;
    bool over;
    Ending(std::atomic<int>* s, bool o) : stops(s), over(o) {}
    void stop() override { ++*stops; }
    bool ended() const override { return over; }
  };
  std::atomic<int> stops{0};
  int cycles = 0, starts = 0;
  std::stop_source source;
  commands::notify::StarterIo io;
  io.step = 0ms;
  io.wanted = [&] {
    if (++cycles == 4) source.request_stop();
    return true;
  };
  io.start_watcher = [&]() -> std::unique_ptr<commands::notify::Watcher> {
    ++starts;
    return std::make_unique<Ending>(&stops, starts == 1);
  };
  commands::notify::starter_loop(source.get_token(), io);
  EXPECT_EQ(cycles, 4);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(stops, 1);
  std::lock_guard lock(commands::notify::RUNNING.mutex);
  ASSERT_TRUE(commands::notify::RUNNING.value);
  EXPECT_FALSE(commands::notify::RUNNING.value->ended());
  commands::notify::RUNNING.value.reset();
}

TEST(Notify, AStopRequestEndsTheStartersPauseAtOnce) {
  commands::notify::StarterIo io;
  io.step = std::chrono::hours(1);  // a pause of twenty hours between cycles
  std::atomic<int> cycles{0};
  io.wanted = [&] {
    ++cycles;
    return false;
  };
  io.start_watcher = [] { return std::unique_ptr<commands::notify::Watcher>(); };
  std::jthread loop([&](std::stop_token stop) { commands::notify::starter_loop(stop, io); });
  while (cycles == 0) std::this_thread::yield();
  // The loop is in its pause now; a pause that ignored the request would hold this join.
  loop.request_stop();
  loop.join();
  EXPECT_EQ(cycles, 1);
}

TEST(Notify, ExitStopsAndJoinsTheStarterThenStopsTheWatcher) {
  std::atomic<int> cycles{0}, stops{0};
  std::latch started(1);
  ASSERT_TRUE(commands::notify::start([&](std::stop_token stop) {
    started.count_down();
    while (!stop.stop_requested()) {
      ++cycles;
      std::this_thread::sleep_for(5ms);
    }
  }));
  started.wait();
  {
    std::lock_guard lock(commands::notify::RUNNING.mutex);
    commands::notify::RUNNING.value = std::make_unique<RecordingWatcher>(&stops);
  }
  commands::notify::stop_all();
  {
    std::lock_guard lock(commands::notify::STARTER.mutex);
    EXPECT_FALSE(commands::notify::STARTER.value);
  }
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(commands::notify::RUNNING.value);
  int after = cycles;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cycles, after);  // the starter has ended
  commands::notify::stop_all();  // nothing left: nothing happens
  EXPECT_EQ(stops, 1);
}

}  // namespace
