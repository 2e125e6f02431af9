// Keystroke-to-frame latency and the time to drain 20 MB printed in a pane, through the
// application's terminals on the built multiplexer (`term_send` of one character until its echo
// reaches the frame channel), against a terminal program in a pseudo-terminal: `tmux attach`,
// and `ssh -tt` to a loopback server (bench/terminal.sh sets them up).
//
//   terminal_bench standin ROUNDS [NAME]   (NAME labels the line; "mulvo" unless given)
//   terminal_bench pty ROUNDS [NAME] -- COMMAND...     (the command runs in a pseudo-terminal)
//   terminal_bench pipe ROUNDS [NAME] -- COMMAND...    (the command runs with pipes, e.g. ssh -tt)
//                       (NAME labels the line; the command's name unless given)
//   terminal_bench control TARGET ROUNDS -- COMMAND...
//                       (a tmux control client with pipes, e.g. `tmux -C attach`: what is typed
//                        goes as send-keys to TARGET, and the output is read from its %output
//                        lines; the floor of any terminal that reads a pane in control mode)
//   terminal_bench attach ROUNDS -- COMMAND...
//                       (the multiplexer's attach child alone, `mulvo terminal session ...`, on
//                        pipes: typed text goes as "terminal.input" lines and the frames' bytes
//                        are read; the standin figure less the desktop's relay)
//   terminal_bench relayed ROUNDS -- COMMAND...
//                       (COMMAND on a pseudo-terminal behind `terminal_bench relay`, a process
//                        that only copies bytes both ways: the floor of any program between the
//                        page's side and `tmux attach`)
//
// Prints one line per measure: name, median and 99th percentile of the latency in ms, and the
// drain time in ms. The pane runs /bin/sh; the drain prints 20 MB of text lines.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/fsutil/fd.h"
#include "core/jsonio.h"
#include "core/mulvo/discovery.h"
#include "desktop/terminal/server.h"
#include "desktop/terminal/terms.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t DRAIN_BYTES = 20'000'000;
const std::string DRAIN = "yes 0123456789012345678901234567890123456789012345678 | head -c " +
                          std::to_string(DRAIN_BYTES) + "; echo DRAIN\"\"DONE\n";

// The bytes a terminal has shown, and a wait for some text in what came after a mark.
class Screen {
 public:
  void add(std::string_view bytes) {
    std::lock_guard lock(mu_);
    tail_.append(bytes);
    if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 64);
    cv_.notify_all();
  }
  void mark() {
    std::lock_guard lock(mu_);
    tail_.clear();
  }
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return tail_.find(text) != std::string::npos; });
  }
  // Waits for any byte after the mark.
  bool wait_any(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !tail_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string tail_;
};

// Adds the bytes of one frame line to `screen`. The bench looks for the echo in the frame's text
// as the child writes it (type first, bytes last, no blanks) rather than building a JSON tree,
// so that its own work stays out of the figure as it does for the programs on a terminal.
// The output bytes added.
size_t add_frame(Screen& screen, std::string_view line) {
  static constexpr std::string_view FRAME = R"({"type":"terminal.frame",)", KEY = R"("bytes":")";
  if (!line.starts_with(FRAME)) return 0;
  size_t at = line.rfind(KEY);
  if (at == std::string_view::npos) return 0;
  at += KEY.size();
  size_t close = line.find('"', at);
  if (close == std::string_view::npos) return 0;
  std::string bytes = codec::base64_decode(line.substr(at, close - at)).value_or("");
  screen.add(bytes);
  return bytes.size();
}

struct Figures {
  std::vector<double> latency_ms;
  double drain_ms = 0;
};

// Types "Q" and waits for its echo, then erases it; `rounds` times. Then the drain.
template <class Send>
Figures measure(Screen& screen, Send send, int rounds) {
  Figures f;
  // Settle the shell first.
  send("PS1='$ '\n");
  screen.mark();
  send("echo READ\"\"Y\n");
  screen.wait_for("READY");
  for (int i = 0; i < rounds; ++i) {
    screen.mark();
    auto start = Clock::now();
    send("Q");
    if (!screen.wait_for("Q", std::chrono::seconds(10))) throw std::runtime_error("no echo");
    f.latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    screen.mark();
    send("\x7f");
    // Programs redraw an erased character differently; any answer will do, then a pause.
    screen.wait_any(std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  screen.mark();
  auto start = Clock::now();
  send(DRAIN);
  if (!screen.wait_for("DRAINDONE", std::chrono::seconds(600))) throw std::runtime_error("drain did not end");
  f.drain_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return f;
}

void report(const std::string& name, Figures f) {
  std::sort(f.latency_ms.begin(), f.latency_ms.end());
  auto at = [&](double q) { return f.latency_ms[std::min(f.latency_ms.size() - 1, static_cast<size_t>(q * f.latency_ms.size()))]; };
  std::printf("%-8s latency median %.3f ms  p99 %.3f ms  drain 20 MB %.0f ms\n", name.c_str(), at(0.5), at(0.99),
              f.drain_ms);
}

int standin(int rounds, const std::string& name) {
  auto session = mulvo::app_session();
  if (!session) throw std::runtime_error(session.error().message());
  if (auto up = terminal::server::ensure_server(*session); !up) throw std::runtime_error(up.error().message());
  auto created = terminal::api(*session, {"workspace", "create", "--label", "bench", "--no-focus"});
  if (!created) throw std::runtime_error(created.error());
  std::string target = (*created)["root_pane"]["terminal_id"];
  Screen screen;
  terminal::Terms terms;
  // The bench takes in each frame at once, and reports what it has taken in as the page reports
  // what its emulator has parsed: every 64 KiB, so that the relay's back-pressure lets the output
  // flow as it does to a page that keeps up. Frames may come before `open` has returned the id.
  constexpr uint64_t REPORT_BYTES = 64 << 10;
  std::atomic<uint64_t> opened{0};  // the terminal's id + 1 once known
  uint64_t taken = 0, reported = 0;
  auto id = terms.open(machine::Transport::local(), *session, target, 120, 40, "control", [&](std::string m) {
    taken += add_frame(screen, m);
    if (uint64_t known = opened.load(); known && taken - reported >= REPORT_BYTES) {
      terms.parsed(static_cast<uint32_t>(known - 1), taken);
      reported = taken;
    }
    return true;
  });
  if (!id) throw std::runtime_error(id.error().message());
  opened = uint64_t{*id} + 1;
  auto figures = measure(
      screen,
      [&](const std::string& text) {
        if (auto sent = terms.send(*id, terminal::cmd::Input{text, std::nullopt}); !sent)
          throw std::runtime_error(sent.error().message());
      },
      rounds);
  report(name, figures);
  terms.kill_all();
  return 0;
}

// How the bench talks to a program on pipes: raw bytes, tmux control-mode commands, or the
// attach child's control lines and frames.
enum class Talk { raw, control, attach };

// The bytes of the frames in `lines` (one frame a line; an unfinished line stays).
void add_frames(Screen& screen, std::string& lines) {
  size_t start = 0;
  for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
    (void)add_frame(screen, std::string_view(lines).substr(start, end - start));
  lines.erase(0, start);
}

int child_program(bool use_pty, int rounds, std::vector<std::string> argv, const std::string& name,
                  Talk talk = Talk::raw, const std::string& control_target = "") {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int in_fd = -1, out_fd = -1;
  pid_t pid;
  if (use_pty) {
    int master = -1;
    winsize size{40, 120, 0, 0};
    pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
      ::execvp(args[0], args.data());
      _exit(127);
    }
    in_fd = out_fd = master;
  } else {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);  // ended with the processes it starts (forkpty's child leads its own too)
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      if (talk != Talk::attach) ::dup2(from[1], 2);
      ::close(to[1]);
      ::close(from[0]);
      ::execvp(args[0], args.data());
      _exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_fd = to[1];
    out_fd = from[0];
  }
  if (pid < 0) throw std::runtime_error("fork");
  Screen screen;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buf[65536];
    std::string lines;
    while (!stop) {
      ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (talk != Talk::attach) {
        screen.add(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      lines.append(buf, static_cast<size_t>(n));
      add_frames(screen, lines);
    }
  });
  // The program and the reader end whichever way the measure ends.
  auto finish = [&] {
    stop = true;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(in_fd);
    if (out_fd != in_fd) ::close(out_fd);
    reader.join();
  };
  Figures figures;
  try {
  figures = measure(screen, [&](const std::string& text) {
    std::string line = text;
    if (talk == Talk::attach) {
      line = R"({"type":"terminal.input","text":)" + jsonio::string_literal(text) + "}\n";
    } else if (talk == Talk::control) {
      // A tmux control client reads commands: the text is typed into the pane as keys.
      static constexpr char HEX[] = "0123456789abcdef";
      line = "send-keys -t " + control_target + " -H";
      for (unsigned char c : text) line += {' ', HEX[c >> 4], HEX[c & 15]};
      line += '\n';
    }
    if (::write(in_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
  }, rounds);
  } catch (...) {
    finish();
    throw;
  }
  report(name, figures);
  finish();
  return 0;
}

// Runs the command on a pseudo-terminal and copies standard input to it and its output to
// standard output, as they come: the least any process between a reader and a terminal program
// can do (`relayed` measures a terminal program through it).
int relay(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int master = -1;
  winsize size{40, 120, 0, 0};
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    ::execvp(args[0], args.data());
    _exit(127);
  }
  char buf[65536];
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {master, POLLIN, 0}};
  // A short write to a pipe is not the end: fsutil::write_all writes the rest.
  auto copy = [&](int from, int to) {
    ssize_t n = ::read(from, buf, sizeof buf);
    return n > 0 && fsutil::write_all(to, std::string_view(buf, static_cast<size_t>(n))).has_value();
  };
  while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
    if ((fds[0].revents && !copy(STDIN_FILENO, master)) || (fds[1].revents && !copy(master, STDOUT_FILENO))) break;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 2 || args.size() == 3) && args[0] == "standin")
      return standin(std::stoi(args[1]), args.size() == 3 ? args[2] : "mulvo");
    if (args.size() >= 3 && args[0] == "relay" && args[1] == "--")
      return relay(std::vector<std::string>(args.begin() + 2, args.end()));
    if (args.size() >= 4 && args[0] == "relayed" && args[2] == "--") {
      std::vector<std::string> command = {"/proc/self/exe", "relay", "--"};
      command.insert(command.end(), args.begin() + 3, args.end());
      return child_program(false, std::stoi(args[1]), command, "relay");
    }
    if (args.size() >= 4 && (args[0] == "pty" || args[0] == "pipe") && (args[2] == "--" || args[3] == "--")) {
      size_t dashes = args[2] == "--" ? 2 : 3;
      std::vector<std::string> command(args.begin() + dashes + 1, args.end());
      if (command.empty()) return 2;
      std::string name = dashes == 3 ? args[2] : command[0].substr(command[0].rfind('/') + 1);
      return child_program(args[0] == "pty", std::stoi(args[1]), command, name);
    }
    if (args.size() >= 5 && args[0] == "control" && args[3] == "--") {
      std::vector<std::string> command(args.begin() + 4, args.end());
      return child_program(false, std::stoi(args[2]), command, "tmux -C", Talk::control, args[1]);
    }
    if (args.size() >= 4 && args[0] == "attach" && args[2] == "--") {
      std::vector<std::string> command(args.begin() + 3, args.end());
      return child_program(false, std::stoi(args[1]), command, "attach", Talk::attach);
    }
    std::cerr << "usage: terminal_bench standin ROUNDS [NAME] | pty|pipe ROUNDS [NAME] -- COMMAND... | "
                 "attach|relayed ROUNDS -- COMMAND... | "
                 "control TARGET ROUNDS -- COMMAND... | relay -- COMMAND...\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "terminal_bench: " << e.what() << "\n";
    return 1;
  }
}
