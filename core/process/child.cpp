#include "core/process/child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/text.h"

extern char** environ;

namespace process {
namespace {

using fsutil::Fd;
using fsutil::last_error;

std::unexpected<std::error_code> os_error(int code) {
  return std::unexpected(std::error_code(code, std::generic_category()));
}

std::optional<std::string_view> lookup(const std::vector<std::string>& entries,
                                       std::string_view name) {
  for (const auto& entry : entries)
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string_view(entry).substr(name.size() + 1);
  return std::nullopt;
}

// Finds a program name without a slash in the search path the child will have, as execvp would:
// the first executable regular file wins; EACCES when only unusable candidates were found.
std::expected<std::string, std::error_code> resolve_program(const std::string& program,
                                                            const std::vector<std::string>& env) {
  if (program.empty()) return os_error(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  std::string search_path(lookup(env, "PATH").value_or("/usr/bin:/bin"));
  int error = ENOENT;
  std::string_view rest = search_path;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return os_error(error);
}

// Owns the file actions and attributes of one posix_spawn call.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnPlan() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
};

// What the child receives in place of this process's descriptors: this process's copies
// (closed after the spawn), the moves into the child's numbers, and the standard streams that
// are the controlling terminal.
struct Placed {
  std::vector<Fd> child_ends;
  std::vector<std::pair<int, int>> moves;
  std::vector<int> on_terminal;
};

// Every descriptor the child receives is first duplicated above the highest number the child
// will use, so that moving one into place can never overwrite another not yet moved.
std::expected<void, std::error_code> place(Placed& placed, int fd, int target, int highest) {
  auto dup = fsutil::duplicate(fd, highest + 1);
  if (!dup) return std::unexpected(dup.error());
  placed.moves.emplace_back(dup->get(), target);
  placed.child_ends.push_back(std::move(*dup));
  return {};
}

// The child's standard streams and passed descriptors; a pipe's other end goes to `parent_ends`.
std::expected<Placed, std::error_code> place_streams(const Command& command, int highest, SpawnPlan& plan,
                                                     Fd* const (&parent_ends)[3]) {
  Placed placed;
  const Stdio* streams[3] = {&command.in, &command.out, &command.err};
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = *streams[target];
    switch (s.kind) {
      case Stdio::Kind::inherit:
        break;
      case Stdio::Kind::terminal:
        if (!command.terminal) return os_error(ENOTTY);
        placed.on_terminal.push_back(target);
        break;
      case Stdio::Kind::null:
        posix_spawn_file_actions_addopen(&plan.actions, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::pipe: {
        auto ends = fsutil::make_pipe();
        if (!ends) return std::unexpected(ends.error());
        auto& [read_end, write_end] = *ends;
        Fd& theirs = target == 0 ? read_end : write_end;
        Fd& ours = target == 0 ? write_end : read_end;
        if (auto ok = place(placed, theirs.get(), target, highest); !ok) return std::unexpected(ok.error());
        *parent_ends[target] = std::move(ours);
        break;
      }
      case Stdio::Kind::fd:
        if (auto ok = place(placed, s.fd, target, highest); !ok) return std::unexpected(ok.error());
        break;
    }
  }
  for (const auto& [from, to] : command.pass_fds)
    if (auto ok = place(placed, from, to, highest); !ok) return std::unexpected(ok.error());
  return placed;
}

// Moves the placed descriptors into their numbers and closes every other one.
void add_fd_actions(const Command& command, int highest, const Placed& placed, SpawnPlan& plan) {
  for (const auto& [from, to] : placed.moves) posix_spawn_file_actions_adddup2(&plan.actions, from, to);
  // The terminal is opened in the child, after it has left our session (setsid comes before the
  // file actions), which makes it the child's controlling terminal. It is opened above every
  // number in use, once the moves are done, and that descriptor is closed with the rest below.
  if (command.terminal) {
    posix_spawn_file_actions_addopen(&plan.actions, highest + 1, command.terminal->c_str(), O_RDWR, 0);
    for (int target : placed.on_terminal) posix_spawn_file_actions_adddup2(&plan.actions, highest + 1, target);
  }
  // Close everything else: the numbers between the standard streams and the highest passed one
  // that are not passed, then everything above (our duplicates included).
  std::set<int> passed;
  for (const auto& [from, to] : command.pass_fds) passed.insert(to);
  for (int fd = 3; fd <= highest; ++fd)
    if (!passed.contains(fd)) posix_spawn_file_actions_addclose(&plan.actions, fd);
  posix_spawn_file_actions_addclosefrom_np(&plan.actions, highest + 1);
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&plan.actions, command.cwd->c_str());
}

// A clean signal state: nothing blocked, every signal at its default (this process may ignore
// SIGPIPE, which a child must not inherit); a session or a process group of its own.
void set_attributes(const Command& command, SpawnPlan& plan) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&plan.attr, &none);
  posix_spawnattr_setsigdefault(&plan.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.terminal) {
    flags |= POSIX_SPAWN_SETSID;  // a session leader leads its own process group too
  } else if (command.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&plan.attr, 0);
  }
  posix_spawnattr_setflags(&plan.attr, flags);
}

}  // namespace

std::vector<std::string> Command::environment() const {
  std::vector<std::string> entries;
  if (!clear_env)
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  for (const auto& [name, value] : env) {
    std::erase_if(entries, [&name](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::string Command::display() const {
  std::string line = text::shell_quote(program);
  for (const auto& a : args) line += " " + text::shell_quote(a);
  return line;
}

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

std::string ExitStatus::to_string() const {
  if (exited()) return "exit status: " + std::to_string(code());
  if (signaled()) {
    std::string text = "signal: " + std::to_string(signal());
    if (const char* abbrev = sigabbrev_np(signal())) text += std::string(" (SIG") + abbrev + ")";
    return text;
  }
  return "wait status: " + std::to_string(raw);
}

std::expected<Child, std::error_code> Child::spawn(const Command& command) {
  std::vector<std::string> env = command.environment();
  auto program = resolve_program(command.program, env);
  if (!program) return std::unexpected(program.error());

  for (const auto& [from, to] : command.pass_fds)
    if (to < 3 || from < 0) return os_error(EBADF);

  int highest = 2;
  for (const auto& [from, to] : command.pass_fds) highest = std::max(highest, to);

  Child child;
  SpawnPlan plan;
  Fd* const parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  auto placed = place_streams(command, highest, plan, parent_ends);
  if (!placed) return std::unexpected(placed.error());
  add_fd_actions(command, highest, *placed, plan);
  set_attributes(command, plan);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program->c_str(), &plan.actions, &plan.attr, argv.data(), envp.data());
  if (rc != 0) return os_error(rc);
  child.pid_ = pid;
  child.own_group_ = command.new_process_group || command.terminal.has_value();
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void reap_in_background(Child child) noexcept {
  // The thread's own copy of the child is made before the thread starts; if the start fails,
  // that copy is destroyed with the exception, which kills and reaps the child.
  try {
    std::thread([c = std::move(child)]() mutable { (void)c.wait(); }).detach();
  } catch (...) {
  }
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
  if (status_) return status_;
  if (pid_ < 0) return os_error(ECHILD);
  for (;;) {
    int raw = 0;
    pid_t rc = ::waitpid(pid_, &raw, WNOHANG);
    if (rc == pid_) {
      status_ = ExitStatus{raw};
      return status_;
    }
    if (rc == 0) return std::nullopt;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<bool, std::error_code> Child::has_ended() {
  if (status_) return true;
  if (pid_ < 0) return os_error(ECHILD);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid_;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  if (status_) return *status_;
  if (pid_ < 0) return os_error(ECHILD);
  for (;;) {
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) == pid_) {
      status_ = ExitStatus{raw};
      return *status_;
    }
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::wait_or_kill(
    std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll) {
  for (;;) {
    auto ended = try_wait();
    if (!ended || *ended) return ended;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_and_reap();
      return std::nullopt;
    }
    std::this_thread::sleep_for(poll);
  }
}

void Child::kill(int signal) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

void Child::kill_group(int signal) {
  if (pid_ > 0 && !status_) ::kill(own_group_ ? -pid_ : pid_, signal);
}

void Child::kill_and_reap() {
  if (pid_ <= 0 || status_) return;
  kill_group(SIGKILL);
  (void)wait();
}

pid_t Child::release() {
  pid_t pid = std::exchange(pid_, -1);
  return status_ ? -1 : pid;
}

}  // namespace process
