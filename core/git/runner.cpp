#include "git/runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "fsutil/fd.h"
#include "machine/ssh.h"
#include "paths.h"
#include "text.h"

namespace git {
namespace {

using Clock = std::chrono::steady_clock;
using fsutil::Fd;

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One captured stream: keeps up to `keep` bytes, reads and drops the rest through one buffer.
struct Sink {
  Fd fd;
  std::size_t keep;
  std::string* kept;

  // Reads what is ready; false once the stream has ended or failed.
  bool drain() {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        std::size_t room = keep - std::min(keep, kept->size());
        kept->append(buf, std::min(room, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      fd.reset();
      return false;
    }
  }
};

// A descriptor that becomes readable when the child ends; empty where the kernel has none.
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return Fd(static_cast<int>(fd));
#endif
  (void)pid;
  return Fd();
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

bool white(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

const std::string_view REMOTE_SCRIPT =
    "d=$1; shift; case $d in \"~\") d=\"$HOME\";; \"~/\"*) d=\"$HOME/${d#??}\";; esac; "
    "[ -d \"$d\" ] || { echo \"cwd must be an absolute folder\" >&2; exit 2; }; "
    "exec env GIT_OPTIONAL_LOCKS=0 GIT_TERMINAL_PROMPT=0 GIT_LITERAL_PATHSPECS=1 git -C \"$d\" \"$@\"";

bool remote_folder_ok(std::string_view folder) {
  if (folder.empty()) return false;
  if (!(folder.front() == '/' || folder == "~" || folder.starts_with("~/"))) return false;
  for (unsigned char c : folder)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

const std::string_view KINDS_SCRIPT =
    "cd \"$1\" || exit 2; shift; for p; do "
    "if [ -L \"$p\" ]; then printf l; elif [ -d \"$p\" ]; then printf d; "
    "elif [ -e \"$p\" ]; then printf f; else printf %s -; fi; done";

namespace {

// `/bin/sh -c script sh folder args...` on a paired machine; the folder must pass the remote
// folder rule.
std::expected<process::Command, std::string> remote_script(const machine::Transport& machine, std::string_view script,
                                                           std::string_view folder,
                                                           const std::vector<std::string>& args) {
  if (!remote_folder_ok(folder)) return std::unexpected(std::string("cwd must be an absolute folder"));
  std::vector<std::string> script_args;
  script_args.reserve(args.size() + 1);
  script_args.emplace_back(folder);
  script_args.insert(script_args.end(), args.begin(), args.end());
  auto cmd = machine::ssh::sh(machine.target(), script, script_args);
  if (!cmd) return std::unexpected(cmd.error().message());
  return std::move(*cmd);
}

}  // namespace

std::expected<process::Command, std::string> git_cmd(const machine::Transport& machine, std::string_view folder,
                                                     const std::vector<std::string>& args) {
  if (machine.is_local()) {
    process::Command cmd("git");
    cmd.args.reserve(args.size() + 2);
    cmd.arg("-C").arg(std::string(folder));
    for (const auto& a : args) cmd.arg(a);
    cmd.set_env("GIT_OPTIONAL_LOCKS", "0").set_env("GIT_TERMINAL_PROMPT", "0").set_env("GIT_LITERAL_PATHSPECS", "1");
    return cmd;
  }
  return remote_script(machine, REMOTE_SCRIPT, folder, args);
}

std::expected<std::string, std::string> kinds(const machine::Transport& machine, std::string_view top,
                                              const std::vector<std::string>& paths) {
  std::expected<process::Command, std::string> cmd;
  if (machine.is_local()) {
    cmd = process::Command("/bin/sh", {"-c", std::string(KINDS_SCRIPT), "sh", std::string(top)});
    cmd->args.insert(cmd->args.end(), paths.begin(), paths.end());
  } else {
    cmd = remote_script(machine, KINDS_SCRIPT, top, paths);
  }
  if (!cmd) return std::unexpected(cmd.error());
  auto out = checked(run(std::move(*cmd), std::nullopt, 10, LIST_CAP));
  if (!out) return std::unexpected(out.error());
  const std::string& letters = out->stdout_bytes;
  if (letters.size() != paths.size() || letters.find_first_not_of("ldf-") != std::string::npos)
    return std::unexpected(std::string("Could not inspect the working tree"));
  return letters;
}

std::expected<Out, std::string> run(process::Command command, const std::optional<std::string>& input,
                                    unsigned timeout_s, std::size_t out_cap) {
  command.in = input ? process::Stdio::pipe() : process::Stdio::null();
  command.out = process::Stdio::pipe();
  command.err = process::Stdio::pipe();
  // Hooks and helpers that git starts share its group, so a deadline ends all of them.
  command.new_process_group = true;
  auto spawned = process::Child::spawn(command);
  if (!spawned) return std::unexpected("git: " + spawned.error().message());
  process::Child& child = *spawned;
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);

  Out out;
  Sink so{child.take_stdout(), out_cap + 1, &out.stdout_bytes};
  Sink se{child.take_stderr(), ERR_CAP + 1, &out.stderr_bytes};
  Fd in = child.take_stdin();
  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  if (in && pending.empty()) in.reset();
  Fd pidfd = open_pidfd(child.pid());
  for (int fd : {so.fd.get(), se.fd.get(), in.get()})
    if (fd >= 0) set_nonblocking(fd);

  std::optional<process::ExitStatus> status;
  for (;;) {
    if (!status) {
      auto reaped = child.try_wait();
      if (!reaped) return std::unexpected(reaped.error().message());
      if (*reaped) {
        status = **reaped;
        pidfd.reset();
        in.reset();  // an ended child reads no more input
      }
    }
    if (status && !so.fd && !se.fd) break;
    auto now = Clock::now();
    if (now >= deadline) {
      // A descendant that keeps git's pipes open after git ended cannot hold the reply back.
      if (status) break;
      child.kill_and_reap();
      return std::unexpected("git timed out after " + std::to_string(timeout_s) + " s");
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // Without a process descriptor the child's end is looked for every 15 ms.
    if (!status && !pidfd) wait = std::min(wait, std::chrono::milliseconds(15));

    pollfd fds[4];
    nfds_t count = 0;
    auto watch = [&](const Fd& fd, short events) {
      if (fd) fds[count++] = pollfd{fd.get(), events, 0};
    };
    watch(so.fd, POLLIN);
    watch(se.fd, POLLIN);
    watch(in, POLLOUT);
    watch(pidfd, POLLIN);
    int ready = ::poll(fds, count, static_cast<int>(std::max<long long>(wait.count(), 1)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fsutil::last_error().message());
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (so.fd && fd == so.fd.get()) {
        so.drain();
      } else if (se.fd && fd == se.fd.get()) {
        se.drain();
      } else if (in && fd == in.get()) {
        ssize_t n = fsutil::write_nosignal(in.get(), pending.data(), pending.size());
        if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.reset();
      }
    }
  }
  if (status->exited()) out.code = status->code();
  out.success = status->success();
  return out;
}

std::string tail(const Out& out) {
  std::string_view source = blank(out.stderr_bytes) ? out.stdout_bytes : out.stderr_bytes;
  std::string text = text::lossy_utf8(source);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!white(line)) lines.push_back(line);
  }
  if (lines.empty())
    return "git exited with " + (out.code ? "Some(" + std::to_string(*out.code) + ")" : std::string("None"));
  std::string message;
  for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
    if (!message.empty()) message += '\n';
    message += lines[i];
  }
  return message;
}

std::expected<Out, std::string> checked(std::expected<Out, std::string> out) {
  if (!out) return out;
  if (!out->success) return std::unexpected(tail(*out));
  return out;
}

std::expected<std::optional<std::string>, std::string> root(const machine::Transport& machine,
                                                            std::string_view folder) {
  std::string dir;
  if (machine.is_local()) {
    auto expanded = paths::expand_home(folder);
    std::error_code ec;
    if (expanded.empty() || !expanded.native().starts_with('/') || !std::filesystem::is_directory(expanded, ec))
      return std::unexpected(std::string("cwd must be an absolute folder"));
    dir = text::lossy_utf8(expanded.native());
  } else {
    if (!remote_folder_ok(folder)) return std::unexpected(std::string("cwd must be an absolute folder"));
    dir = std::string(folder);
  }
  auto cmd = git_cmd(machine, dir, {"rev-parse", "--show-toplevel"});
  if (!cmd) return std::unexpected(cmd.error());
  auto out = run(std::move(*cmd), std::nullopt, 10, SMALL_CAP);
  if (!out) return std::unexpected(out.error());
  std::string top = text::lossy_utf8(out->stdout_bytes);
  while (!top.empty() && (top.back() == '\n' || top.back() == '\r')) top.pop_back();
  if (out->success && !top.empty()) {
    if (!machine.is_local() && !remote_folder_ok(top))
      return std::unexpected(std::string("remote git root is invalid"));
    return top;
  }
  if (machine.is_local() || out->code == 128) return std::nullopt;
  return std::unexpected(tail(*out));
}

}  // namespace git
