// The git engine's runner: every git operation of the changes panel starts git through these
// functions, on this machine or on a paired machine over SSH. A run has a deadline and caps on
// the output it keeps; output beyond a cap is read and thrown away so git never stops on a full
// pipe. A failure is the sentence shown to the user unchanged, with its kind: `tool_failed` for
// git's own last lines, `timeout`, `not_installed` when git cannot start, `invalid_input` or
// `folder_missing` for a folder that cannot be used, and an SSH layer error's own kind.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"
#include "core/machine/transport.h"
#include "core/process/child.h"

namespace git {

// Standard error is kept up to this many bytes (plus one).
inline constexpr std::size_t ERR_CAP = 65536;
// The usual caps on standard output: short answers, one file's diff, listings.
inline constexpr std::size_t SMALL_CAP = 65536;
inline constexpr std::size_t DIFF_CAP = 524288;
inline constexpr std::size_t LIST_CAP = 33554432;

// One git run that ended.
struct Out {
  std::string stdout_bytes;  // at most the caller's cap plus one byte
  std::string stderr_bytes;  // at most ERR_CAP plus one byte
  std::optional<int> code;   // the exit status; none when a signal ended git
  bool success = false;      // exited normally with status 0
};

// The remote script run through `machine::ssh::sh`: its first argument is the folder ("~" and
// "~/" expanded with the remote HOME), the rest are git's arguments.
extern const std::string_view REMOTE_SCRIPT;

// A remote folder: not empty, "/..." or "~" or "~/...", no byte below 0x20 and no 0x7F.
bool remote_folder_ok(std::string_view folder);

// Git's variables that choose a repository, its index or its objects (what `git rev-parse
// --local-env-vars` lists). Inherited from whoever started this process (a git hook running the
// application, say), they would point every git run at that repository instead of the folder
// asked for, so no git run here or on a paired machine sees them.
inline constexpr std::string_view LOCAL_ENV_VARS[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE", "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE", "GIT_PREFIX", "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE", "GIT_COMMON_DIR"};

// The git command for `machine` in `folder` with `args`, unstarted: the one way every part of
// the system starts git. Here: `git -C folder args` without LOCAL_ENV_VARS and with
// GIT_OPTIONAL_LOCKS=0, GIT_TERMINAL_PROMPT=0 and GIT_LITERAL_PATHSPECS=1 added to the
// environment. On a paired machine the folder must pass `remote_folder_ok` ("cwd must be an
// absolute folder") and the command is the SSH client running REMOTE_SCRIPT; an SSH layer
// error becomes its display text. The remote script unsets the same variables, and those its
// own git lists, before git starts.
std::expected<process::Command, fault::Error> git_cmd(const machine::Transport& machine, std::string_view folder,
                                                      const std::vector<std::string>& args);

// What lies on the machine's disk at each of `paths` (relative to `top`, a folder that `root`
// returned), symbolic links not followed: one letter per path, in order, 'l' a symbolic link,
// 'd' a folder, 'f' anything else that exists, '-' nothing. Runs KINDS_SCRIPT through
// /bin/sh here and through `machine::ssh::sh` on a paired machine, under `run`'s bounds.
std::expected<std::string, fault::Error> kinds(const machine::Transport& machine, std::string_view top,
                                               const std::vector<std::string>& paths);
extern const std::string_view KINDS_SCRIPT;

// What lay at some paths of a working tree before git changed them, kept in a new folder of the
// repository's git folder until the change has succeeded: a file as a hard link (git replaces a
// file by a new one, so the link keeps the old bytes) or a copy where no link can be made, a
// folder or a symbolic link as a copy. The folder is removed when the value goes, unless
// putting the paths back failed. Its scripts run as `kinds` runs them.
class SetAside {
 public:
  // Sets aside what lies at `paths` (relative to `top`) in a new folder inside `git_dir`;
  // "Could not keep a copy of the files before discarding" when that fails, nothing kept.
  static std::expected<SetAside, fault::Error> make(const machine::Transport& machine, std::string top,
                                                    std::string_view git_dir, std::vector<std::string> paths);
  SetAside(SetAside&& other) noexcept;
  SetAside& operator=(SetAside&&) = delete;
  ~SetAside();

  // Puts each kept path back in place of whatever is there now and removes the folder; when
  // some path cannot be put back the folder stays, and the message names it.
  std::expected<void, fault::Error> put_back();

 private:
  SetAside(const machine::Transport& machine, std::string top, std::vector<std::string> paths);
  machine::Transport machine_;
  std::string top_, folder_;  // folder_ is empty when nothing is held
  std::vector<std::string> paths_;
};
extern const std::string_view SET_ASIDE_SCRIPT, PUT_BACK_SCRIPT, DROP_SCRIPT;

// Runs `command` with standard output and error captured (standard input the null device, or
// `input` written to a pipe and closed), as the leader of a new process group. The run waits on
// the child's end, not on a timer: a child still running `timeout_s` whole seconds after the
// start is killed with its whole group (hooks included) by SIGKILL, reaped and reported as
// "git timed out after N s". "git: <system text>" when it cannot start.
std::expected<Out, fault::Error> run(process::Command command, const std::optional<std::string>& input,
                                     unsigned timeout_s, std::size_t out_cap);

// The last five non-blank lines of standard error (of standard output when standard error is
// blank) joined with "\n"; "git exited with Some(N)" or "git exited with None" when git printed
// nothing.
std::string tail(const Out& out);

// `out` when it succeeded, else the message of `tail`.
std::expected<Out, fault::Error> checked(std::expected<Out, fault::Error> out);

// The repository's top folder for `folder`; none when the folder is outside any repository
// (on a paired machine only when git exits with 128 there). A folder holding a NUL byte, here
// as on a paired machine, is "cwd must be an absolute folder".
std::expected<std::optional<std::string>, fault::Error> root(const machine::Transport& machine,
                                                             std::string_view folder);

}  // namespace git
