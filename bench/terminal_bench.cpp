// Keystroke-to-frame latency and the time to drain 20 MB printed in a pane, through the
// application's terminals on the built multiplexer (`term_send` of one character until its echo
// reaches the frame channel), against terminal programs in a pseudo-terminal or on pipes: `tmux
// attach`, and `ssh -tt` to a loopback server (bench/terminal.sh sets them up).
//
//   terminal_bench keys ROUNDS -- PROGRAM [-- PROGRAM]...
//   terminal_bench up SESSION MULVO   (starts the server of MULVO's session SESSION if it is down)
//   terminal_bench frames [ROUNDS]    (the desktop's relay of frames alone, default 11 rounds)
//
// Each program takes ROUNDS keystrokes, the programs taking turns key by key in an order drawn
// afresh for every key, and then drains 20 MB, each in turn (in another order each run). A
// PROGRAM is a name (which labels its lines) and one of
//   standin SESSION MULVO   the application's terminal on the multiplexer MULVO, session SESSION
//                           (its server started when it is not up)
//   pty COMMAND...          the command in a pseudo-terminal
//   pipe COMMAND...         the command with pipes, e.g. ssh -tt
//   control TARGET COMMAND...
//                           a tmux control client with pipes, e.g. `tmux -C attach`: what is typed
//                           goes as send-keys to TARGET, and the output is read from its %output
//                           lines; the floor of any terminal that reads a pane in control mode
//   attach COMMAND...       the multiplexer's attach child alone, `mulvo terminal session ...`, on
//                           pipes: typed text goes as "terminal.input" lines and the frames' bytes
//                           are read; the figure of a terminal whose child hands nothing over,
//                           less the desktop's relay
//   relayed COMMAND...      COMMAND on a pseudo-terminal behind `terminal_bench relay`, a process
//                           that only copies bytes both ways: the floor of any program between the
//                           page's side and `tmux attach`
//
// `frames` relays the frames of a 20 MB drain, as the attach child writes them (16 KiB of output
// each), from a pipe to a channel that takes each message and does nothing with it, and prints the
// median and quartiles over the rounds of the relay thread's processor time and of the wall time;
// the cost of the relay itself per drain, which the `keys` figures hold inside a drain's noise.
//
// Prints one line per program: the median, quartiles and 99th percentile of the latency in ms,
// and the drain time in ms; then, for each program beside the one named "tmux" (and for "mulvo"
// beside "peer"), the median and quartiles of its key-by-key difference to it and its drain as a
// multiple of the other's. The pane runs /bin/sh; the drain prints 20 MB of text lines.
#include <fcntl.h>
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
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/codec.h"
#include "core/fsutil/fd.h"
#include "core/jsonio.h"
#include "core/mulvo/discovery.h"
#include "desktop/terminal/events.h"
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

// One program under measure: what it has shown, how to type into it, and how to end it with its
// reader.
struct Probe {
  std::string name;
  std::unique_ptr<Screen> screen = std::make_unique<Screen>();
  std::function<void(const std::string&)> send;
  std::function<void()> finish;
  Figures figures;
};

void settle(Probe& p) {
  p.send("PS1='$ '\n");
  p.screen->mark();
  p.send("echo READ\"\"Y\n");
  if (!p.screen->wait_for("READY")) throw std::runtime_error(p.name + ": the shell did not answer");
}

// Types "Q" and waits for its echo, then erases it and pauses.
void keystroke(Probe& p) {
  p.screen->mark();
  auto start = Clock::now();
  p.send("Q");
  if (!p.screen->wait_for("Q", std::chrono::seconds(10))) throw std::runtime_error(p.name + ": no echo");
  p.figures.latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  p.screen->mark();
  p.send("\x7f");
  // Programs redraw an erased character differently; any answer will do, then a pause.
  p.screen->wait_any(std::chrono::milliseconds(1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void drain(Probe& p) {
  p.screen->mark();
  auto start = Clock::now();
  p.send(DRAIN);
  if (!p.screen->wait_for("DRAINDONE", std::chrono::seconds(600)))
    throw std::runtime_error(p.name + ": drain did not end");
  p.figures.drain_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double at(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

// Each program takes `rounds` keystrokes, the programs taking turns key by key (each round in an
// order of its own, drawn at random), so that the load of any moment falls on all of them alike;
// then each drains in turn. A fixed order, even rotated, would put each program after the same one
// for good, and a program runs about 0.1 ms slower after the desktop's terminal (or a control
// client) whose echo is still being handled. Prints a line per program and, for each program beside
// the one named "tmux" (and for "mulvo" beside "peer"), the median and quartiles of its key-by-key
// difference to it: the keystrokes of a round were typed within a few tens of milliseconds of each
// other, which takes most of the load's swings out.
void measure(std::vector<Probe>& probes, int rounds) {
  for (auto& p : probes) settle(p);
  std::mt19937 random(std::random_device{}());
  std::vector<Probe*> order;
  for (auto& p : probes) order.push_back(&p);
  for (int i = 0; i < rounds; ++i) {
    std::shuffle(order.begin(), order.end(), random);
    for (Probe* p : order) keystroke(*p);
  }
  // The drains go in another order each run too: what one leaves behind (a busy server, a
  // machine that has woken up) falls on each program alike over the rounds.
  std::shuffle(order.begin(), order.end(), random);
  for (Probe* p : order) drain(*p);
  auto named = [&](const std::string& name) -> const Probe* {
    for (const auto& p : probes)
      if (p.name == name) return &p;
    return nullptr;
  };
  for (const auto& p : probes) {
    auto sorted = p.figures.latency_ms;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-8s latency median %.3f ms  p25 %.3f  p75 %.3f  p99 %.3f ms  drain 20 MB %.0f ms\n", p.name.c_str(),
                at(sorted, 0.5), at(sorted, 0.25), at(sorted, 0.75), at(sorted, 0.99), p.figures.drain_ms);
  }
  auto beside = [](const Probe& p, const Probe& base) {
    std::vector<double> diff;
    for (size_t i = 0; i < p.figures.latency_ms.size(); ++i)
      diff.push_back(p.figures.latency_ms[i] - base.figures.latency_ms[i]);
    std::sort(diff.begin(), diff.end());
    std::printf("%-8s - %s key by key median %+.3f ms  p25 %+.3f  p75 %+.3f  drain %.3fx\n", p.name.c_str(),
                base.name.c_str(), at(diff, 0.5), at(diff, 0.25), at(diff, 0.75),
                p.figures.drain_ms / base.figures.drain_ms);
  };
  if (const Probe* tmux = named("tmux"))
    for (const auto& p : probes)
      if (&p != tmux) beside(p, *tmux);
  if (const Probe* mulvo = named("mulvo"), *peer = named("peer"); mulvo && peer) beside(*mulvo, *peer);
}

// The application's terminal on the multiplexer `mulvo` of `session` (its server started when
// it is not up), on a new workspace of its own.
Probe standin(const std::string& name, const std::string& session, const std::string& mulvo) {
  // The desktop's side finds the multiplexer and the session there, at each start.
  ::setenv("TAMBERLY_MULVO", mulvo.c_str(), 1);
  ::setenv("TAMBERLY_SESSION", session.c_str(), 1);
  if (auto up = terminal::server::ensure_server(session); !up) throw std::runtime_error(up.error().message());
  auto created = terminal::api(session, {"workspace", "create", "--label", "bench", "--no-focus"});
  if (!created) throw std::runtime_error(created.error().message());
  std::string target = (*created)["root_pane"]["terminal_id"];
  Probe probe;
  probe.name = name;
  // The bench takes in each frame at once, and reports what it has taken in as the page reports
  // what its emulator has parsed: every 64 KiB, so that the relay's back-pressure lets the output
  // flow as it does to a page that keeps up. Frames may come before `open` has returned the id.
  struct State {
    terminal::Terms terms;
    std::atomic<uint64_t> opened{0};  // the terminal's id + 1 once known
    uint64_t taken = 0, reported = 0;
  };
  auto state = std::make_shared<State>();
  constexpr uint64_t REPORT_BYTES = 64 << 10;
  Screen* screen = probe.screen.get();
  auto id = state->terms.open(
      machine::Transport::local(), session, target, 120, 40, "control", [state = state.get(), screen](std::string m) {
        state->taken += add_frame(*screen, m);
        if (uint64_t known = state->opened.load(); known && state->taken - state->reported >= REPORT_BYTES) {
          state->terms.parsed(static_cast<uint32_t>(known - 1), state->taken);
          state->reported = state->taken;
        }
        return true;
      });
  if (!id) throw std::runtime_error(id.error().message());
  state->opened = uint64_t{*id} + 1;
  probe.send = [state, id = *id](const std::string& text) {
    if (auto sent = state->terms.send(id, terminal::cmd::Input{text, std::nullopt}); !sent)
      throw std::runtime_error(sent.error().message());
  };
  probe.finish = [state] { state->terms.kill_all(); };
  return probe;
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

Probe child_program(bool use_pty, std::vector<std::string> argv, const std::string& name, Talk talk = Talk::raw,
                    const std::string& control_target = "") {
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
    // Not left open in the programs started after it, which would keep its terminal open.
    if (pid > 0) ::fcntl(master, F_SETFD, FD_CLOEXEC);
    in_fd = out_fd = master;
  } else {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);  // ended with the processes it starts (forkpty's child leads its own too)
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      if (talk != Talk::attach) ::dup2(from[1], 2);
      ::execvp(args[0], args.data());
      _exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_fd = to[1];
    out_fd = from[0];
  }
  if (pid < 0) throw std::runtime_error("fork");
  Probe probe;
  probe.name = name;
  struct State {
    std::atomic<bool> stop{false};
    std::thread reader;
  };
  auto state = std::make_shared<State>();
  state->reader = std::thread([state = state.get(), screen = probe.screen.get(), out_fd, talk] {
    char buf[65536];
    std::string lines;
    while (!state->stop) {
      ssize_t n = ::read(out_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (talk != Talk::attach) {
        screen->add(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      lines.append(buf, static_cast<size_t>(n));
      add_frames(*screen, lines);
    }
  });
  probe.finish = [state, pid, in_fd, out_fd] {
    state->stop = true;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(in_fd);
    if (out_fd != in_fd) ::close(out_fd);
    state->reader.join();
  };
  probe.send = [in_fd, talk, control_target](const std::string& text) {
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
    if (::write(in_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("write");
  };
  return probe;
}

// One program of a `keys` run from its words: NAME standin SESSION MULVO, NAME pty|pipe|relayed
// COMMAND..., NAME attach COMMAND..., NAME control TARGET COMMAND...
Probe program(const std::vector<std::string>& words) {
  if (words.size() < 3) throw std::runtime_error("a program needs a name, a kind and its words");
  const std::string& name = words[0];
  const std::string& kind = words[1];
  std::vector<std::string> rest(words.begin() + 2, words.end());
  if (kind == "standin" && rest.size() == 2) return standin(name, rest[0], rest[1]);
  if (kind == "pty" || kind == "pipe") return child_program(kind == "pty", rest, name);
  if (kind == "relayed") {
    rest.insert(rest.begin(), {"/proc/self/exe", "relay", "--"});
    return child_program(false, rest, name);
  }
  if (kind == "attach") return child_program(false, rest, name, Talk::attach);
  if (kind == "control" && rest.size() >= 2)
    return child_program(false, std::vector<std::string>(rest.begin() + 1, rest.end()), name, Talk::control, rest[0]);
  throw std::runtime_error("unknown program: " + name + " " + kind);
}

// Measures the programs and ends each whichever way the measure ends.
int run(const std::vector<std::vector<std::string>>& programs, int rounds) {
  std::vector<Probe> probes;
  auto finish = [&] {
    for (auto& p : probes)
      if (p.finish) p.finish();
  };
  try {
    for (const auto& words : programs) probes.push_back(program(words));
    measure(probes, rounds);
  } catch (...) {
    finish();
    throw;
  }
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

// The relay of a drain's frames, `rounds` times: processor and wall time of the relay thread.
int frames(int rounds) {
  constexpr size_t OUTPUT = 16 << 10;  // what the attach child puts in a frame at most
  std::string output;
  while (output.size() < OUTPUT) output += "y 0123456789012345678901234567890123456789012345678\r\n";
  output.resize(OUTPUT);
  std::string lines;
  for (size_t done = 0, seq = 0; done < DRAIN_BYTES; done += OUTPUT, ++seq) {
    lines += R"({"type":"terminal.frame","seq":)" + std::to_string(seq) +
             R"(,"width":120,"height":40,"full":false,"encoding":"ansi","bytes":")";
    codec::base64_append(lines, output);
    lines += "\"}\n";
  }
  std::vector<double> cpu, wall;
  for (int round = 0; round < rounds; ++round) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    fsutil::Fd read_end(ends[0]), write_end(ends[1]);
    std::thread writer([&] {
      (void)fsutil::write_all(write_end.get(), lines);
      write_end = {};
    });
    size_t messages = 0;
    timespec cpu_start{}, cpu_end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
    auto start = Clock::now();
    terminal::events::relay_frames(
        [&](std::string message) {
          messages += !message.empty();
          return true;
        },
        std::move(read_end));
    auto end = Clock::now();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
    writer.join();
    if (messages != (DRAIN_BYTES + OUTPUT - 1) / OUTPUT + 1) throw std::runtime_error("frames were lost");
    cpu.push_back((cpu_end.tv_sec - cpu_start.tv_sec) * 1e3 + (cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e6);
    wall.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  std::printf(
      "relay of 20 MB in frames over %d rounds: processor %.1f ms (p25 %.1f, p75 %.1f), wall %.1f ms "
      "(p25 %.1f, p75 %.1f)\n",
      rounds, at(cpu, 0.5), at(cpu, 0.25), at(cpu, 0.75), at(wall, 0.5), at(wall, 0.25), at(wall, 0.75));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 3 && args[0] == "relay" && args[1] == "--")
      return relay(std::vector<std::string>(args.begin() + 2, args.end()));
    if (args.size() == 3 && args[0] == "up") {
      ::setenv("TAMBERLY_MULVO", args[2].c_str(), 1);
      if (auto up = terminal::server::ensure_server(args[1]); !up) throw std::runtime_error(up.error().message());
      return 0;
    }
    if (!args.empty() && args.size() <= 2 && args[0] == "frames")
      return frames(args.size() == 2 ? std::stoi(args[1]) : 11);
    if (args.size() >= 4 && args[0] == "keys" && args[2] == "--") {
      std::vector<std::vector<std::string>> programs(1);
      for (size_t i = 3; i < args.size(); ++i) {
        if (args[i] == "--") programs.emplace_back();
        else programs.back().push_back(args[i]);
      }
      return run(programs, std::stoi(args[1]));
    }
    std::cerr << "usage: terminal_bench keys ROUNDS -- PROGRAM [-- PROGRAM]... | up SESSION MULVO | "
                 "relay -- COMMAND... | frames [ROUNDS]\n"
                 "  PROGRAM: NAME standin SESSION MULVO | NAME pty|pipe|relayed|attach COMMAND... |\n"
                 "           NAME control TARGET COMMAND...\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "terminal_bench: " << e.what() << "\n";
    return 1;
  }
}
