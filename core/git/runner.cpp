/*
 * Runs git and a few small shell scripts, here or on a paired machine, and turns the way they end
 * into bytes or a sentence for the user. `git_cmd` builds a command, `run` starts it and collects
 * its output, and `checked` makes an unsuccessful exit an error worded by `tail`; the scripts
 * reach `run` through `run_script`. Folders and paths travel as positional parameters, so the
 * shell does not parse them as script text. `SetAside` has to be made before git changes the
 * files; from then on a non-empty `folder_` means the value owns a folder on that machine, which
 * `put_back` or the destructor removes.
 */
#include "core/git/runner.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include "core/machine/ssh.h"
#include "core/paths.h"
#include "core/process/run.h"
#include "core/text.h"

namespace git {
namespace {

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// Counts the vertical tab as white space, which `blank` does not: `blank` picks the stream `tail`
// reads, this drops lines from it.
bool white(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

}  // namespace

const std::string_view REMOTE_SCRIPT =
    "d=$1; shift; case $d in \"~\") d=\"$HOME\";; \"~/\"*) d=\"$HOME/${d#??}\";; esac; "
    "[ -d \"$d\" ] || { echo \"cwd must be an absolute folder\" >&2; exit 2; }; "
    "unset GIT_ALTERNATE_OBJECT_DIRECTORIES GIT_CONFIG GIT_CONFIG_PARAMETERS GIT_CONFIG_COUNT "
    "GIT_OBJECT_DIRECTORY GIT_DIR GIT_WORK_TREE GIT_IMPLICIT_WORK_TREE GIT_GRAFT_FILE GIT_INDEX_FILE "
    "GIT_NO_REPLACE_OBJECTS GIT_REPLACE_REF_BASE GIT_PREFIX GIT_INTERNAL_SUPER_PREFIX GIT_SHALLOW_FILE "
    "GIT_COMMON_DIR; unset $(git rev-parse --local-env-vars 2>/dev/null); "
    "exec env GIT_OPTIONAL_LOCKS=0 GIT_TERMINAL_PROMPT=0 GIT_LITERAL_PATHSPECS=1 git -C \"$d\" \"$@\"";

bool remote_folder_ok(std::string_view folder) {
  if (folder.empty()) return false;
  // "~name/x" is refused, since the remote script expands only "~" and "~/".
  if (!(folder.front() == '/' || folder == "~" || folder.starts_with("~/"))) return false;
  // Read as unsigned so that the bytes of non-ASCII names, 0x80 and up, do not compare as negative
  // and fail the test.
  for (unsigned char c : folder)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The link test comes first because `-d` and `-e` follow links: a link to a folder would read as
// "d" and a dangling one as "-". The last case prints through "%s" because a format starting with
// "-" may be taken for an option.
const std::string_view KINDS_SCRIPT =
    "cd \"$1\" || exit 2; shift; for p; do "
    "if [ -L \"$p\" ]; then printf l; elif [ -d \"$p\" ]; then printf d; "
    "elif [ -e \"$p\" ]; then printf f; else printf %s -; fi; done";

namespace {

// `/bin/sh -c script sh folder args...` on a paired machine; the folder must pass the remote
// folder rule.
std::expected<process::Command, fault::Error> remote_script(const machine::Transport& machine, std::string_view script,
                                                            std::string_view folder,
                                                            const std::vector<std::string>& args) {
  if (!remote_folder_ok(folder)) return fault::fail(fault::Kind::invalid_input, "cwd must be an absolute folder");
  std::vector<std::string> script_args;
  script_args.reserve(args.size() + 1);
  // The folder becomes $1, ahead of the other arguments; the scripts that take more shift it away
  // before reading them.
  script_args.emplace_back(folder);
  script_args.insert(script_args.end(), args.begin(), args.end());
  auto cmd = machine::ssh::sh(machine.target(), script, script_args);
  if (!cmd) return std::unexpected(cmd.error().fault());
  return std::move(*cmd);
}

// Runs one of the working-tree scripts with `first` and `args` as its arguments, here through
// /bin/sh, on a paired machine through `machine::ssh::sh` (where `first` must pass the remote
// folder rule).
std::expected<Out, fault::Error> run_script(const machine::Transport& machine, std::string_view script,
                                            std::string_view first, const std::vector<std::string>& args,
                                            unsigned timeout_s = 120, std::size_t out_cap = SMALL_CAP) {
  std::expected<process::Command, fault::Error> cmd;
  if (machine.is_local()) {
    // The word "sh" fills $0, so `first` arrives as $1, the same numbering as on a paired machine.
    // None of these scripts starts git, so its variables are not cleared here.
    cmd = process::Command("/bin/sh", {"-c", std::string(script), "sh", std::string(first)});
    cmd->args.insert(cmd->args.end(), args.begin(), args.end());
  } else {
    cmd = remote_script(machine, script, first, args);
  }
  if (!cmd) return std::unexpected(cmd.error());
  return run(std::move(*cmd), std::nullopt, timeout_s, out_cap);
}

}  // namespace

std::expected<process::Command, fault::Error> git_cmd(const machine::Transport& machine, std::string_view folder,
                                                      const std::vector<std::string>& args) {
  if (machine.is_local()) {
    process::Command cmd("git");
    cmd.args.reserve(args.size() + 2);
    cmd.arg("-C").arg(std::string(folder));
    for (const auto& a : args) cmd.arg(a);
    for (auto name : LOCAL_ENV_VARS) cmd.remove_env(std::string(name));
    // Without optional locks a status run does not take the index lock from another git; without
    // prompts git fails instead of waiting for a password until the deadline; literal pathspecs
    // make "a*.txt" mean the file of that name.
    cmd.set_env("GIT_OPTIONAL_LOCKS", "0").set_env("GIT_TERMINAL_PROMPT", "0").set_env("GIT_LITERAL_PATHSPECS", "1");
    return cmd;
  }
  return remote_script(machine, REMOTE_SCRIPT, folder, args);
}

// Each entry is named by its path's position, and `i` grows for absent paths too: of a, b, c with
// b missing, the folder holds 1 and 3. `put_back` relies on this, so both scripts need the same
// list in the same order. Any failed copy removes the folder and exits with 1; success prints the
// folder's name with no line break.
const std::string_view SET_ASIDE_SCRIPT =
    "cd \"$1\" || exit 2; b=$(mktemp -d \"$2/discard.XXXXXX\") || exit 2; shift 2; i=0; for p; do i=$((i+1)); "
    "if [ -f \"$p\" ] && [ ! -L \"$p\" ]; then ln -- \"$p\" \"$b/$i\" 2>/dev/null || cp -p -- \"$p\" \"$b/$i\" || "
    "{ rm -rf -- \"$b\"; exit 1; }; elif [ -e \"$p\" ] || [ -L \"$p\" ]; then cp -PRp -- \"$p\" \"$b/$i\" || "
    "{ rm -rf -- \"$b\"; exit 1; }; fi; done; printf %s \"$b\"";

const std::string_view PUT_BACK_SCRIPT =
    "cd \"$1\" || exit 2; b=$2; shift 2; i=0; s=0; for p; do i=$((i+1)); "
    "if [ -e \"$b/$i\" ] || [ -L \"$b/$i\" ]; then rm -rf -- \"$p\"; "
    "case $p in */*) mkdir -p -- \"${p%/*}\";; esac && mv -- \"$b/$i\" \"$p\" || s=1; fi; done; "
    "[ $s = 0 ] && rm -rf -- \"$b\"; exit $s";

const std::string_view DROP_SCRIPT = "rm -rf -- \"$1\"";

std::expected<std::string, fault::Error> kinds(const machine::Transport& machine, std::string_view top,
                                               const std::vector<std::string>& paths) {
  auto out = checked(run_script(machine, KINDS_SCRIPT, top, paths, 10, LIST_CAP));
  if (!out) return std::unexpected(out.error());
  const std::string& letters = out->stdout_bytes;
  // Callers match letters to paths by index, so output that is short, long or holds another
  // character is refused whole.
  if (letters.size() != paths.size() || letters.find_first_not_of("ldf-") != std::string::npos)
    return fault::fail(fault::Kind::tool_failed, "Could not inspect the working tree");
  return letters;
}

SetAside::SetAside(const machine::Transport& machine, std::string top, std::vector<std::string> paths)
    : machine_(machine), top_(std::move(top)), paths_(std::move(paths)) {}

// The exchange leaves `other` with an empty `folder_`; otherwise its destructor would delete the
// folder this value now owns.
SetAside::SetAside(SetAside&& other) noexcept
    : machine_(other.machine_), top_(std::move(other.top_)), folder_(std::exchange(other.folder_, {})),
      paths_(std::move(other.paths_)) {}

SetAside::~SetAside() {
  // A destructor has no way to report a failure, so the result is dropped. It waits for the
  // script, which can take up to the 120 s deadline.
  if (!folder_.empty()) (void)run_script(machine_, DROP_SCRIPT, folder_, {});
}

std::expected<SetAside, fault::Error> SetAside::make(const machine::Transport& machine, std::string top,
                                                     std::string_view git_dir, std::vector<std::string> paths) {
  SetAside kept(machine, std::move(top), std::move(paths));
  // With no paths nothing is run and `folder_` stays empty, which makes `put_back` and the
  // destructor do nothing.
  if (kept.paths_.empty()) return kept;
  std::vector<std::string> args = {std::string(git_dir)};
  args.insert(args.end(), kept.paths_.begin(), kept.paths_.end());
  auto out = run_script(machine, SET_ASIDE_SCRIPT, kept.top_, args);
  // Empty output counts as failure, because an empty `folder_` would later read as nothing held.
  if (!out || !out->success || out->stdout_bytes.empty())
    return fault::fail(fault::Kind::tool_failed, "Could not keep a copy of the files before discarding");
  kept.folder_ = std::move(out->stdout_bytes);
  return kept;
}

std::expected<void, fault::Error> SetAside::put_back() {
  // Also the case on a second call, since both outcomes below empty `folder_`.
  if (folder_.empty()) return {};
  std::vector<std::string> args = {folder_};
  args.insert(args.end(), paths_.begin(), paths_.end());
  auto out = run_script(machine_, PUT_BACK_SCRIPT, top_, args);
  if (!out || !out->success) {
    // Emptying `folder_` here keeps the destructor from deleting the only copies left.
    std::string folder = std::exchange(folder_, {});
    return fault::fail(fault::Kind::tool_failed, "Some files could not be put back; their earlier content is kept in " +
                                                     text::lossy_utf8(folder));
  }
  // The script has already removed the folder, so the destructor has nothing to do.
  folder_.clear();
  return {};
}

std::expected<Out, fault::Error> run(process::Command command, const std::optional<std::string>& input,
                                     unsigned timeout_s, std::size_t out_cap) {
  process::RunOptions options;
  options.timeout = std::chrono::seconds(timeout_s);
  // One byte beyond the cap lets a caller tell output that just fits from output that was cut:
  // with a cap of 65,536, a size of 65,537 means there was more.
  options.out_cap = out_cap + 1;
  options.err_cap = ERR_CAP + 1;
  options.input = input;
  auto ran = process::run(std::move(command), options);
  if (!ran) {
    switch (ran.error().kind) {
      case process::Failure::Kind::not_started:
        return fault::fail(fault::Kind::not_installed, "git: " + ran.error().message());
      case process::Failure::Kind::timed_out:
        return fault::fail(fault::Kind::timeout, "git timed out after " + std::to_string(timeout_s) + " s");
      default: return fault::fail(fault::Kind::other, ran.error().message());
    }
  }
  // A non-zero exit is still a value here, not an error, since `root` has to read the code;
  // callers that want an error pass the result through `checked`.
  Out out;
  out.stdout_bytes = std::move(ran->out);
  out.stderr_bytes = std::move(ran->err);
  if (ran->status.exited()) out.code = ran->status.code();
  out.success = ran->status.success();
  return out;
}

std::string tail(const Out& out) {
  std::string_view source = blank(out.stderr_bytes) ? out.stdout_bytes : out.stderr_bytes;
  // `lines` holds views into this string, so it must stay unchanged until the message is built.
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
  // With 7 lines this starts at index 2 and joins the last five; with five or fewer it starts at
  // 0.
  for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
    if (!message.empty()) message += '\n';
    message += lines[i];
  }
  return message;
}

// An error from `run`, such as a timeout, passes through with its own kind.
std::expected<Out, fault::Error> checked(std::expected<Out, fault::Error> out) {
  if (!out) return out;
  if (!out->success) return fault::fail(fault::Kind::tool_failed, tail(*out));
  return out;
}

std::expected<std::optional<std::string>, fault::Error> root(const machine::Transport& machine,
                                                             std::string_view folder) {
  std::string dir;
  if (machine.is_local()) {
    auto expanded = paths::expand_absolute(folder);
    std::error_code ec;
    // The system reads a name up to its first NUL byte: the folder would stand for another.
    if (!expanded || folder.find('\0') != std::string_view::npos)
      return fault::fail(fault::Kind::invalid_input, "cwd must be an absolute folder");
    // The overload with an error code does not throw; a folder that cannot be examined is reported
    // like a missing one.
    if (!std::filesystem::is_directory(*expanded, ec))
      return fault::fail(fault::Kind::folder_missing, "cwd must be an absolute folder");
    dir = text::lossy_utf8(expanded->native());
  } else {
    if (!remote_folder_ok(folder)) return fault::fail(fault::Kind::invalid_input, "cwd must be an absolute folder");
    dir = std::string(folder);
  }
  auto cmd = git_cmd(machine, dir, {"rev-parse", "--show-toplevel"});
  if (!cmd) return std::unexpected(cmd.error());
  auto out = run(std::move(*cmd), std::nullopt, 10, SMALL_CAP);
  if (!out) return std::unexpected(out.error());
  // Git ends the folder with one line break; what comes before it, line breaks and carriage
  // returns included, is the folder's own name.
  std::string top = text::lossy_utf8(out->stdout_bytes);
  if (top.ends_with('\n')) top.pop_back();
  if (out->success && !top.empty()) {
    // The top folder is itself used as the folder of later remote commands, so it must meet the
    // same rule. A name with a line break in it is refused here.
    if (!machine.is_local() && !remote_folder_ok(top))
      return fault::fail(fault::Kind::invalid_reply, "remote git root is invalid");
    return top;
  }
  // Here any failed exit means no repository. On a paired machine only 128 does: the script's 2
  // for a bad folder, 127 for a missing git or 255 from the SSH client must not pass for a plain
  // folder outside any repository.
  if (machine.is_local() || out->code == 128) return std::nullopt;
  return fault::fail(fault::Kind::tool_failed, tail(*out));
}

}  // namespace git
