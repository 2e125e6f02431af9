// Child processes, the one way the core library starts another program. A command is an argument
// vector, never a shell line; its environment starts from this process's and is changed by name;
// each standard stream is inherited, the null device, a new pipe, a descriptor the caller gives or
// the child's controlling terminal.
// Nothing else leaks into the child: every descriptor other than its three standard streams and
// the ones passed on purpose is closed in it, and its signal mask and dispositions start clean.
//
// A Child owns its process: destroying it kills (SIGKILL) and reaps a child that has not been
// reaped, so no path out of a caller leaves a running or zombie process behind.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "core/fsutil/fd.h"

namespace process {

// Where one standard stream of the child comes from or goes to.
struct Stdio {
  enum class Kind { inherit, null, pipe, fd, terminal };
  Kind kind = Kind::inherit;
  int fd = -1;

  static Stdio inherit() { return {}; }
  static Stdio null() { return {Kind::null, -1}; }
  // A new pipe; this process keeps the other end (Child::take_stdin/take_stdout/take_stderr).
  static Stdio pipe() { return {Kind::pipe, -1}; }
  // The caller's descriptor, duplicated into place; the caller keeps its own copy.
  static Stdio from_fd(int fd) { return {Kind::fd, fd}; }
  // The controlling terminal that Command::terminal names.
  static Stdio terminal() { return {Kind::terminal, -1}; }
};

struct Command {
  Command() = default;
  explicit Command(std::string program, std::vector<std::string> args = {})
      : program(std::move(program)), args(std::move(args)) {}

  // A path, or a name looked up in the child's PATH (this process's PATH unless the command
  // changes it; "/usr/bin:/bin" when neither has one). It is also the child's argv[0].
  std::string program;
  std::vector<std::string> args;
  // The child's working folder; this process's when none.
  std::optional<std::filesystem::path> cwd;
  // Changes to the inherited environment, applied in order: a value sets, none removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Start from an empty environment instead of this process's.
  bool clear_env = false;
  Stdio in, out, err;
  // Descriptors of the caller passed on as the given numbers in the child (3 or higher).
  std::vector<std::pair<int, int>> pass_fds;
  // Make the child the leader of a new process group (its group id is its pid).
  bool new_process_group = false;
  // A terminal device (the slave side of a Pty, say) that becomes the child's controlling
  // terminal: the child leads a new session, and so a new process group, and opens it. Streams set
  // to Stdio::terminal() are that terminal. Spawning fails with ENOTTY when a stream asks for the
  // terminal and none is named.
  std::optional<std::filesystem::path> terminal;

  Command& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& remove_env(std::string name) {
    env.emplace_back(std::move(name), std::nullopt);
    return *this;
  }

  // The command line for messages: every word in shell quotes, joined with blanks.
  std::string display() const;
  // The child's environment as NAME=value entries: this process's (unless cleared), then the
  // changes in order.
  std::vector<std::string> environment() const;
};

// A wait status as waitpid reports it.
struct ExitStatus {
  int raw = 0;

  bool exited() const;
  int code() const;  // the exit code when exited(), else -1
  bool signaled() const;
  int signal() const;  // the ending signal when signaled(), else 0
  bool success() const { return exited() && code() == 0; }
  // "exit status: 3", or "signal: 9 (SIGKILL)" for a child ended by a signal.
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

class Child {
 public:
  // Starts the command. Fails with the operating system's error when the program cannot be
  // found or started (ENOENT for a missing program).
  static std::expected<Child, std::error_code> spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The end of a stream set to Stdio::pipe(); empty when taken already or not piped.
  fsutil::Fd take_stdin() { return std::move(stdin_); }
  fsutil::Fd take_stdout() { return std::move(stdout_); }
  fsutil::Fd take_stderr() { return std::move(stderr_); }

  // The status once the child has been reaped.
  std::optional<ExitStatus> status() const { return status_; }
  // Reaps the child if it has ended, without blocking; none while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Whether the child has ended, without reaping it: its process id (and group id) stays
  // reserved until a later wait, so its group can still be signalled safely.
  std::expected<bool, std::error_code> has_ended();
  // Waits for the child to end (interrupted waits are retried).
  std::expected<ExitStatus, std::error_code> wait();
  // Tests for the child's end every `poll` until `deadline`; a child still running then is
  // killed with SIGKILL and reaped, and the result is none. A child that has ended by the first
  // test is never killed, even when the deadline has already passed.
  std::expected<std::optional<ExitStatus>, std::error_code> wait_or_kill(
      std::chrono::steady_clock::time_point deadline,
      std::chrono::milliseconds poll = std::chrono::milliseconds(20));

  // Sends a signal to the child (to its whole group with kill_group, when it leads one). Does
  // nothing once the child has been reaped; errors are ignored.
  void kill(int signal);
  void kill_group(int signal);
  // Kills with SIGKILL (the group, when the child leads one) and reaps; errors are ignored.
  void kill_and_reap();

  // Gives up ownership: the returned process is neither killed nor reaped by this handle.
  pid_t release();

 private:
  Child() = default;
  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
  fsutil::Fd stdin_, stdout_, stderr_;
};

// Reaps the child on a detached thread of its own, so that the caller never waits for it. When
// the system cannot start a thread, the child is killed and reaped here instead: this never
// throws, so destructors and other paths that must not fail can hand their children to it.
void reap_in_background(Child child) noexcept;

}  // namespace process
