#include "core/process/run.h"
#include "core/process/child.h"
#include "core/process/pty.h"
#include "core/process/search.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/tempdir.h"

using namespace std::chrono_literals;
using process::Output;
using process::RunOptions;
using process::Child;
using process::Command;
using process::Stdio;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

Command sh(std::string script) { return Command("/bin/sh", {"-c", std::move(script)}); }

Output run_ok(Command command, RunOptions options = {}) {
  auto result = process::run(std::move(command), options);
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  return result ? *result : Output{};
}

// Whether a process id names no process at all (not even a zombie).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether a process that is not our child has ended: gone, or a zombie waiting for its reaper.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// bin/hello (executable, greets its argument) and bin/noexec (not executable) in `dir`.
void programs(const TempDir& dir) {
  write_file(dir / "bin" / "hello", "#!/bin/sh\necho \"hello $1\"\n");
  chmod((dir / "bin" / "hello").c_str(), 0755);
  write_file(dir / "bin" / "noexec", "#!/bin/sh\n");
  chmod((dir / "bin" / "noexec").c_str(), 0644);
}

std::vector<std::string> open_fds(pid_t pid) {
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(e.path().filename());
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

TEST(Process, ExitStatusesAndTheirTexts) {
  struct Case {
    std::string script;
    bool success;
    int code, signal;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"exit 0", true, 0, 0, "exit status: 0"},
           {"exit 3", false, 3, 0, "exit status: 3"},
           {"kill -9 $$", false, -1, 9, "signal: 9 (SIGKILL)"},
           {"kill -TERM $$", false, -1, 15, "signal: 15 (SIGTERM)"},
       }) {
    auto child = Child::spawn(sh(c.script));
    ASSERT_TRUE(child) << c.script;
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->success(), c.success) << c.script;
    EXPECT_EQ(status->code(), c.code) << c.script;
    EXPECT_EQ(status->signal(), c.signal) << c.script;
    EXPECT_EQ(status->to_string(), c.text);
    EXPECT_EQ(child->status(), status);
  }
}

TEST(Process, ProgramsAreFoundInTheChildsSearchPath) {
  TempDir dir;
  programs(dir);

  auto hello = run_ok(Command("hello", {"there"}).set_env("PATH", (dir / "bin").string()));
  EXPECT_EQ(hello.out, "hello there\n");

  struct Case {
    Command command;
    std::errc want;
  };
  for (const auto& c : std::vector<Case>{
           {Command("/nonexistent/program"), std::errc::no_such_file_or_directory},
           {Command("quillmore-no-such-program"), std::errc::no_such_file_or_directory},
           {Command(""), std::errc::no_such_file_or_directory},
           {Command("noexec").set_env("PATH", (dir / "bin").string()), std::errc::permission_denied},
           {Command("hello").remove_env("PATH"), std::errc::no_such_file_or_directory},
       }) {
    auto child = Child::spawn(c.command);
    ASSERT_FALSE(child) << c.command.display();
    EXPECT_EQ(child.error(), c.want) << c.command.display();
  }
}

TEST(Process, EnvironmentChangesReachTheChild) {
  ScopedEnv inherited("QUILLMORE_TEST_INHERITED", "from parent");
  ScopedEnv removed("QUILLMORE_TEST_REMOVED", "should vanish");
  auto cmd = sh("echo \"$QUILLMORE_TEST_INHERITED|$QUILLMORE_TEST_SET|${QUILLMORE_TEST_REMOVED-unset}\"");
  cmd.set_env("QUILLMORE_TEST_SET", "first").set_env("QUILLMORE_TEST_SET", "it's set");
  cmd.remove_env("QUILLMORE_TEST_REMOVED");
  EXPECT_EQ(run_ok(cmd).out, "from parent|it's set|unset\n");

  auto bare = Command("/usr/bin/env");
  bare.clear_env = true;
  bare.set_env("ONLY", "this");
  EXPECT_EQ(run_ok(bare).out, "ONLY=this\n");
}

TEST(Process, StandardStreamsAndWorkingFolder) {
  TempDir dir;
  // Null input: the child sees end of file at once, never this process's terminal.
  auto in_null = sh("cat; echo end");
  in_null.in = Stdio::null();
  in_null.out = Stdio::pipe();
  auto child = Child::spawn(in_null);
  ASSERT_TRUE(child);
  auto out = child->take_stdout();
  EXPECT_EQ(fsutil::read_to_end(out.get(), 1000).value_or("?"), "end\n");
  EXPECT_TRUE(child->wait()->success());

  // A given descriptor: standard output into a file the caller opened; the caller keeps it.
  int file = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  fsutil::Fd file_fd(file);
  auto to_file = sh("pwd; echo err >&2");
  to_file.cwd = dir.path();
  to_file.out = Stdio::from_fd(file);
  to_file.err = Stdio::null();
  ASSERT_TRUE(Child::spawn(to_file)->wait()->success());
  EXPECT_EQ(read_file(dir / "out.txt"), dir.path().string() + "\n");
  EXPECT_GE(fcntl(file, F_GETFD), 0);

  // A pipe to the child's input.
  auto echo = Command("/bin/cat");
  echo.in = Stdio::pipe();
  echo.out = Stdio::pipe();
  auto cat = Child::spawn(echo);
  ASSERT_TRUE(cat);
  {
    auto in = cat->take_stdin();
    ASSERT_TRUE(fsutil::write_all(in.get(), "through the pipe"));
  }
  EXPECT_EQ(fsutil::read_to_end(cat->take_stdout().get(), 1000).value_or("?"), "through the pipe");
  EXPECT_FALSE(cat->take_stdout());  // taken already
}

TEST(Process, NoDescriptorLeaksIntoTheChild) {
  // A descriptor someone opened without close-on-exec, and a pipe passed on as descriptor 5.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ASSERT_EQ(::dup2(stray, 77), 77);
  fsutil::Fd stray_fd(stray), stray77(77);
  auto passed = fsutil::make_pipe();
  ASSERT_TRUE(passed);

  // The child says when it has started (its loader opens and closes files of its own first).
  auto cmd = sh("echo ready; read line; cat <&5");
  cmd.in = Stdio::pipe();
  cmd.out = Stdio::pipe();
  cmd.err = Stdio::null();
  cmd.pass_fds = {{passed->first.get(), 5}};
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child);
  passed->first.reset();
  auto out = child->take_stdout();
  std::string ready(6, '\0');
  ASSERT_EQ(::read(out.get(), ready.data(), ready.size()), 6);
  EXPECT_EQ(ready, "ready\n");

  EXPECT_EQ(open_fds(child->pid()), (std::vector<std::string>{"0", "1", "2", "5"}));

  ASSERT_TRUE(fsutil::write_all(passed->second.get(), "via five"));
  passed->second.reset();
  ASSERT_TRUE(fsutil::write_all(child->take_stdin().get(), "go\n"));
  EXPECT_EQ(fsutil::read_to_end(out.get(), 1000).value_or("?"), "via five");
  EXPECT_TRUE(child->wait()->success());
}

TEST(Process, ChildStartsWithACleanSignalState) {
  auto old = std::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  auto status = run_ok(Command("/bin/cat", {"/proc/self/status"}));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old);
  // The masks as /proc shows them, bit n-1 for signal n. Only the standard signals 1 to 31 are
  // looked at: the C library sets its own internal signals (32, 33) as it sees fit.
  auto mask = [&](const std::string& field) {
    auto at = status.out.find(field + ":\t");
    EXPECT_NE(at, std::string::npos) << field;
    return std::stoull(status.out.substr(at + field.size() + 2, 16), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk") & 0x7fffffffull, 0u);
  EXPECT_EQ(mask("SigIgn") & 0x7fffffffull, 0u);
}

TEST(Process, DeadlineKillsAndReaps) {
  auto child = Child::spawn(Command("/bin/sleep", {"30"}));
  ASSERT_TRUE(child);
  pid_t pid = child->pid();
  auto result = child->wait_or_kill(std::chrono::steady_clock::now() + 100ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_EQ(child->status()->signal(), SIGKILL);
  EXPECT_TRUE(gone(pid));

  // A child that ended before the first test is not killed, even past its deadline.
  auto quick = Child::spawn(Command("/bin/true"));
  ASSERT_TRUE(quick);
  // Waits for its end without reaping it, so the runner still sees it exited on its own.
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, quick->pid(), &ended, WEXITED | WNOWAIT), 0);
  auto done = quick->wait_or_kill(std::chrono::steady_clock::now() - 1s);
  ASSERT_TRUE(done && *done);
  EXPECT_TRUE((*done)->success());
}

TEST(Process, DroppingAChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = Child::spawn(Command("/bin/sleep", {"30"}));
    ASSERT_TRUE(child);
    pid = child->pid();
    Child moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_TRUE(gone(pid));

  // A released child is left alone.
  {
    auto child = Child::spawn(Command("/bin/sleep", {"30"}));
    ASSERT_TRUE(child);
    pid = child->release();
  }
  EXPECT_FALSE(gone(pid));
  ::kill(pid, SIGKILL);
  int raw;
  EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
}

TEST(Process, NewProcessGroupIsKilledWhole) {
  auto cmd = sh("sleep 30 & echo $!; wait");
  cmd.new_process_group = true;
  cmd.out = Stdio::pipe();
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  auto out = child->take_stdout();
  std::string line;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(grandchild), child->pid());

  child->kill_and_reap();
  EXPECT_EQ(child->status()->signal(), SIGKILL);
  for (int i = 0; i < 500 && !ended(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(grandchild));
}

// A child on a pseudo-terminal leads a session whose controlling terminal it is (/dev/tty opens),
// sees its size and its resizes, reads what is written to the master and writes there.
TEST(Process, AChildOnAPseudoTerminalHasItForItsControllingTerminal) {
  auto pty = process::Pty::open(50, 7);
  ASSERT_TRUE(pty) << pty.error().message();
  auto cmd = sh("stty size </dev/tty; read line; stty size </dev/tty; echo \"got $line\" >&2");
  cmd.terminal = pty->slave();
  cmd.in = Stdio::terminal();
  cmd.out = Stdio::pipe();
  cmd.err = Stdio::terminal();
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(::getsid(child->pid()), child->pid());
  auto out = child->take_stdout();
  auto line = [&] {
    std::string text;
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') text += c;
    return text;
  };
  EXPECT_EQ(line(), "7 50");
  ASSERT_TRUE(pty->resize(60, 9));
  ASSERT_TRUE(fsutil::write_all(pty->master(), "typed\n"));
  EXPECT_EQ(line(), "9 60");
  EXPECT_TRUE(child->wait()->success());
  // The terminal carried the standard error, and (raw) echoed nothing of the input.
  std::string shown;
  char buf[256];
  for (ssize_t n; shown.find("got typed\n") == std::string::npos && (n = ::read(pty->master(), buf, sizeof buf)) > 0;)
    shown.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(shown, "got typed\n");

  // A stream on the terminal needs a terminal named.
  auto none = sh("true");
  none.out = Stdio::terminal();
  auto refused = Child::spawn(none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::inappropriate_io_control_operation);
}

TEST(Run, OutputOverTheCapIsCutAndDrained) {
  RunOptions options;
  options.out_cap = 1000;
  options.err_cap = 10;
  // Far more than a pipe holds: the child must not block once the caps are reached.
  auto result = run_ok(sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; echo done >&2; exit 4"),
                       options);
  EXPECT_EQ(result.status.code(), 4);
  EXPECT_EQ(result.out, std::string(1000, '\0'));
  EXPECT_TRUE(result.out_cut);
  EXPECT_EQ(result.err, std::string(10, '\0'));
  EXPECT_TRUE(result.err_cut);

  auto exact = run_ok(sh("printf 12345"), RunOptions{.out_cap = 5});
  EXPECT_EQ(exact.out, "12345");
  EXPECT_FALSE(exact.out_cut);
}

TEST(Run, InputIsWrittenWhileOutputIsRead) {
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  auto echoed = run_ok(Command("/bin/cat"), RunOptions{.out_cap = big.size(), .input = big});
  EXPECT_EQ(echoed.out, big);

  // A child that never reads its input does not fail the run, nor kill this process.
  auto ignored = run_ok(Command("/bin/true"), RunOptions{.input = big});
  EXPECT_TRUE(ignored.status.success());
}

TEST(Run, DeadlineEndsTheRun) {
  TempDir dir;
  auto result = process::run(sh("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 30"),
                                 RunOptions{.timeout = 300ms});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, process::Failure::Kind::timed_out);
  EXPECT_EQ(result.error().message(), "timed out");
  // The shell may not have got as far as writing its id before it was killed.
  if (auto pid = read_file(dir / "pid"); !pid.empty()) {
    EXPECT_TRUE(gone(std::stoi(pid)));
  }

  auto missing = process::run(Command("/nonexistent/program"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, process::Failure::Kind::not_started);
  EXPECT_EQ(missing.error().message(), "No such file or directory");

  // The child ends but a descendant keeps its output open: the run still ends at the deadline.
  // The descendant is killed with the child's group.
  auto held = process::run(sh("sleep 30 & echo $!"), RunOptions{.timeout = 1s});
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->status.success());
  ASSERT_FALSE(held->out.empty());
  const pid_t descendant = std::stoi(held->out);
  for (int i = 0; i < 250 && !ended(descendant); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ended(descendant));
}

// Every way a run ends, as the caller sees it: the failure's kind and sentence, or what was kept.
TEST(Run, OutcomesOfOneRun) {
  TempDir dir;
  write_file(dir / "input", "from a file\n");
  fsutil::Fd file(::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  fsutil::Fd sink(::open((dir / "sink").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(sink);
  // What the child must find as its standard output when it is passed through.
  const std::string own_stdout = std::filesystem::read_symlink("/proc/self/fd/1").string();
  const std::string pid_files = "echo $$ > '" + (dir / "child").string() + "'; sleep 30 & echo $! > '" +
                                (dir / "grandchild").string() + "'; ";

  using Kind = process::Failure::Kind;
  using OverCap = RunOptions::OverCap;
  auto strict = [](std::size_t cap) { return RunOptions::strict(10s, cap); };
  auto with = [](RunOptions options, auto change) {
    change(options);
    return options;
  };
  struct Case {
    Command command;
    RunOptions options;
    std::optional<Kind> failure;
    std::string text;  // the failure's sentence, or standard output
    std::string err = {};
    bool cut = false;
  };
  Command cat("/bin/cat");
  cat.in = Stdio::inherit();  // replaced: standard input is whatever the run says
  for (const auto& c : std::vector<Case>{
           {sh("echo out; echo err >&2; exit 3"), {}, std::nullopt, "out\n", "err\n"},
           {sh("echo \"$QUILLMORE_RUN_TEST\"").set_env("QUILLMORE_RUN_TEST", "x y"), {}, std::nullopt, "x y\n"},
           // Failing statuses, when the caller asks for success.
           {sh("echo why >&2; exit 3"), {.check = true}, Kind::exited, "exit status: 3", "why\n"},
           {sh("kill -9 $$"), {.check = true}, Kind::signaled, "signal: 9 (SIGKILL)"},
           {Command("/nonexistent/quillmore-helper"), {}, Kind::not_started, "No such file or directory"},
           {sh(pid_files + "exec sleep 30"), {.timeout = 1s}, Kind::timed_out, "timed out"},
           {sh("exec sleep 30"), {.timeout = 0s}, Kind::timed_out, "timed out"},
           // Caps that fail: exact, one byte over, and a child that would write forever.
           {sh("printf 12345"), strict(5), std::nullopt, "12345"},
           {sh("printf 123456"), strict(5), Kind::over_cap, "output too large"},
           {sh("printf ''"), strict(0), std::nullopt, ""},
           {sh("printf 1"), strict(0), Kind::over_cap, "output too large"},
           {sh("head -c 1048577 /dev/zero"), strict(1 << 20), Kind::over_cap, "output too large"},
           {Command("yes"), strict(10), Kind::over_cap, "output too large"},
           {sh("printf 12; printf 345 >&2"), with(strict(5),
                 [](auto& o) {
                   o.err = Stdio::pipe();
                   o.err_cap = 2;
                 }),
            Kind::over_cap, "output too large"},
           // A cap that cuts keeps what fits.
           {sh("printf 123456"), {.out_cap = 5, .over_cap = OverCap::cut}, std::nullopt, "12345", "", true},
           // Standard input: the null device, bytes, or a descriptor.
           {cat, {}, std::nullopt, ""},
           {cat, {.input = "bytes"}, std::nullopt, "bytes"},
           {cat, {.in_fd = file.get()}, std::nullopt, "from a file\n"},
           // Output passed on instead of captured.
           {sh("echo to the sink; echo and its error >&2"),
            with(RunOptions{},
                 [&](auto& o) {
                   o.out_fd = sink.get();
                   o.err = Stdio::from_fd(sink.get());
                 }),
            std::nullopt, ""},
           {sh("[ \"$(readlink /proc/$$/fd/1)\" = '" + own_stdout + "' ]"),
            {.out = Stdio::inherit(), .check = true}, std::nullopt, ""},
       }) {
    const std::string name = c.command.display();
    auto ran = process::run(c.command, c.options);
    if (c.failure) {
      ASSERT_FALSE(ran) << name;
      EXPECT_EQ(ran.error().kind, *c.failure) << name;
      EXPECT_EQ(ran.error().message(), c.text) << name;
      if (c.failure == Kind::exited || c.failure == Kind::signaled) {
        ASSERT_TRUE(ran.error().output) << name;
        EXPECT_EQ(ran.error().output->err, c.err) << name;
      }
    } else {
      ASSERT_TRUE(ran) << name << ": " << ran.error().message();
      EXPECT_EQ(ran->out, c.text) << name;
      EXPECT_EQ(ran->err, c.err) << name;
      EXPECT_EQ(ran->out_cut, c.cut) << name;
    }
  }
  EXPECT_EQ(read_file(dir / "sink"), "to the sink\nand its error\n");

  // The timed-out child and the grandchild it left are both gone with the child's group. The
  // shell may not have got as far as writing their ids before it was killed.
  for (const char* file : {"child", "grandchild"}) {
    if (auto pid = read_file(dir / file); !pid.empty()) {
      const pid_t id = std::stoi(pid);
      for (int i = 0; i < 250 && !ended(id); ++i) std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(ended(id)) << file;
    }
  }
}

TEST(Run, ProgramsAreFoundOnlyInAbsolutePathEntries) {
  TempDir dir;
  programs(dir);
  std::filesystem::create_directories(dir / "bin" / "folder");
  struct Case {
    std::optional<std::string> path;
    std::string program;
    std::optional<std::filesystem::path> found;
  };
  const std::string bin = (dir / "bin").string();
  // The current folder holds bin/hello, which relative entries would name.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const auto& c : std::vector<Case>{
           {bin, "hello", dir / "bin" / "hello"},
           {"/nonexistent:" + bin, "hello", dir / "bin" / "hello"},
           {bin, "noexec", std::nullopt},
           {bin, "folder", std::nullopt},
           {bin, "", std::nullopt},
           {std::nullopt, "hello", std::nullopt},
           {"bin", "hello", std::nullopt},
           {":bin:.", "hello", std::nullopt},
           {std::nullopt, "/bin/sh", std::filesystem::path("/bin/sh")},
       }) {
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(process::find_program(c.program), c.found) << c.path.value_or("(none)") << " " << c.program;
  }
  std::filesystem::current_path(cwd);
}
