#include "git/changes.h"

#include <algorithm>
#include <set>

#include "git/runner.h"
#include "text.h"

namespace git {
namespace {

using Args = std::vector<std::string>;

std::expected<Out, std::string> git(const machine::Transport& machine, const std::string& top, const Args& args,
                                    std::size_t cap, unsigned timeout_s = 10,
                                    const std::optional<std::string>& input = std::nullopt) {
  auto cmd = git_cmd(machine, top, args);
  if (!cmd) return std::unexpected(cmd.error());
  return run(std::move(*cmd), input, timeout_s, cap);
}

std::expected<std::string, std::string> top_folder(const machine::Transport& machine, std::string_view folder) {
  auto top = root(machine, folder);
  if (!top) return std::unexpected(top.error());
  if (!*top) return std::unexpected(std::string("Not inside a git repository"));
  return std::move(**top);
}

Args with_paths(Args args, const std::vector<std::string>& paths) {
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

std::expected<void, std::string> check_paths(const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > MAX_PATHS) return std::unexpected(std::string("Expected 1 to 500 paths"));
  for (const auto& p : paths)
    if (auto ok = parse::check_path(p); !ok) return ok;
  return {};
}

// NUL-separated listing output as a set of texts, empty pieces dropped.
std::set<std::string> listing(std::string_view bytes) {
  std::set<std::string> out;
  while (!bytes.empty()) {
    auto nul = bytes.find('\0');
    auto piece = bytes.substr(0, nul);
    if (!piece.empty()) out.insert(text::lossy_utf8(piece));
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return out;
}

std::expected<std::set<std::string>, std::string> list(const machine::Transport& machine, const std::string& top,
                                                       Args args) {
  auto out = checked(git(machine, top, args, LIST_CAP));
  if (!out) return std::unexpected(out.error());
  return listing(std::string_view(out->stdout_bytes).substr(0, LIST_CAP));
}

bool has_dot_component(std::string_view path) {
  while (true) {
    auto slash = path.find('/');
    if (path.substr(0, slash) == ".") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::expected<std::optional<parse::Changes>, std::string> status_on(const machine::Transport& machine,
                                                                    std::string_view folder) {
  auto top = root(machine, folder);
  if (!top) return std::unexpected(top.error());
  if (!*top) return std::nullopt;
  parse::Changes changes;
  changes.root = **top;
  auto status = checked(git(machine, changes.root, {"status", "--porcelain=v2", "--branch", "-z"}, LIST_CAP));
  if (!status) return std::unexpected(status.error());
  parse::porcelain(std::string_view(status->stdout_bytes).substr(0, LIST_CAP), changes);
  if (status->stdout_bytes.size() > LIST_CAP) changes.truncated = true;

  auto unstaged = checked(git(machine, changes.root, {"diff", "--no-ext-diff", "--no-textconv", "--numstat", "-z"},
                              LIST_CAP));
  if (!unstaged) return std::unexpected(unstaged.error());
  auto staged = checked(git(machine, changes.root,
                            {"diff", "--no-ext-diff", "--no-textconv", "--cached", "--numstat", "-z"}, LIST_CAP));
  if (!staged) return std::unexpected(staged.error());
  auto tables = {parse::numstat(unstaged->stdout_bytes), parse::numstat(staged->stdout_bytes)};
  for (auto& file : changes.files) {
    for (const auto& table : tables) {
      auto it = table.find(file.path);
      if (it == table.end()) continue;
      file.added += it->second.added;
      file.removed += it->second.removed;
      file.binary = file.binary || it->second.binary;
    }
  }
  return changes;
}

std::expected<parse::FileDiff, std::string> diff_on(const machine::Transport& machine, std::string_view folder,
                                                    std::string_view path, bool staged) {
  if (auto ok = parse::check_path(path); !ok) return std::unexpected(ok.error());
  auto top = top_folder(machine, folder);
  if (!top) return std::unexpected(top.error());
  if (path.ends_with('/')) return parse::FileDiff{};
  const std::string p(path);
  Args common = {"diff", "--no-color", "--no-ext-diff", "--no-textconv"};
  std::expected<Out, std::string> out;
  if (staged) {
    Args args = common;
    args.insert(args.end(), {"--cached", "--", p});
    out = checked(git(machine, *top, args, DIFF_CAP));
  } else {
    auto tracked = checked(git(machine, *top, {"ls-files", "-z", "--", p}, SMALL_CAP));
    if (!tracked) return std::unexpected(tracked.error());
    Args args = common;
    if (!tracked->stdout_bytes.empty()) {
      args.insert(args.end(), {"--", p});
      out = checked(git(machine, *top, args, DIFF_CAP));
    } else {
      args.insert(args.end(), {"--no-index", "--", "/dev/null", p});
      out = git(machine, *top, args, DIFF_CAP);
      // The two sides differ: git's status 1 is the normal answer here.
      if (out && !(out->code == 1)) out = checked(std::move(out));
    }
  }
  if (!out) return std::unexpected(out.error());
  parse::FileDiff diff;
  diff.text = text::lossy_utf8(out->stdout_bytes);
  if (diff.text.size() > DIFF_CAP) {
    std::size_t cut = DIFF_CAP;
    while (cut > 0 && (static_cast<unsigned char>(diff.text[cut]) & 0xC0) == 0x80) --cut;
    diff.text.resize(cut);
    diff.truncated = true;
  }
  diff.binary = parse::binary_diff(diff.text);
  return diff;
}

std::expected<void, std::string> stage_on(const machine::Transport& machine, std::string_view folder,
                                          const std::vector<std::string>& paths, bool stage) {
  if (auto ok = check_paths(paths); !ok) return ok;
  auto top = top_folder(machine, folder);
  if (!top) return std::unexpected(top.error());
  Args args = stage ? Args{"add"} : Args{"reset", "-q"};
  auto out = checked(git(machine, *top, with_paths(std::move(args), paths), SMALL_CAP));
  if (!out) return std::unexpected(out.error());
  return {};
}

std::expected<std::string, std::string> commit_on(const machine::Transport& machine, std::string_view folder,
                                                  const std::string& message) {
  if (message.find_first_not_of(" \t\n\v\f\r") == std::string::npos)
    return std::unexpected(std::string("Commit message is empty"));
  if (message.size() > MAX_MESSAGE) return std::unexpected(std::string("Commit message is over 10 KB"));
  auto top = top_folder(machine, folder);
  if (!top) return std::unexpected(top.error());
  auto commit = checked(git(machine, *top, {"commit", "--file=-"}, SMALL_CAP, 120, message));
  if (!commit) return std::unexpected(commit.error());
  auto head = checked(git(machine, *top, {"rev-parse", "--short", "HEAD"}, SMALL_CAP));
  if (!head) return std::unexpected(head.error());
  std::string hash = text::lossy_utf8(head->stdout_bytes);
  auto first = hash.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string::npos) return std::string();
  auto last = hash.find_last_not_of(" \t\n\v\f\r");
  return hash.substr(first, last - first + 1);
}

std::expected<void, std::string> discard_on(const machine::Transport& machine, std::string_view folder,
                                            const std::vector<std::string>& paths) {
  if (auto ok = check_paths(paths); !ok) return ok;
  for (const auto& p : paths)
    if (has_dot_component(p)) return std::unexpected("Invalid path: " + p);
  auto top = top_folder(machine, folder);
  if (!top) return std::unexpected(top.error());

  auto untracked = list(machine, *top, with_paths({"ls-files", "-z", "--others", "--directory"}, paths));
  if (!untracked) return std::unexpected(untracked.error());
  auto head = git(machine, *top, {"rev-parse", "--verify", "HEAD"}, SMALL_CAP);
  if (!head) return std::unexpected(head.error());
  std::set<std::string> in_head;
  if (head->success) {
    auto listed = list(machine, *top, with_paths({"ls-tree", "-z", "--name-only", "HEAD"}, paths));
    if (!listed) return std::unexpected(listed.error());
    in_head = std::move(*listed);
  }
  auto cached = list(machine, *top, with_paths({"ls-files", "-z", "--cached"}, paths));
  if (!cached) return std::unexpected(cached.error());

  // Every path is sorted before anything runs, so a refused path changes nothing.
  std::vector<std::string> clean, restore, remove;
  for (const auto& p : paths) {
    if (untracked->contains(p)) {
      clean.push_back(p);
    } else if (p.ends_with('/')) {
      return std::unexpected("Invalid path: " + p);
    } else if (in_head.contains(p)) {
      restore.push_back(p);
    } else if (cached->contains(p)) {
      remove.push_back(p);
    } else {
      return std::unexpected("Invalid path: " + p);
    }
  }

  // A staged rename: removing its new path alone would lose the old file, which comes back
  // from HEAD.
  if (!remove.empty() && head->success) {
    auto status = checked(git(machine, *top, {"status", "--porcelain=v2", "-z", "--untracked-files=no"}, LIST_CAP));
    if (!status) return std::unexpected(status.error());
    parse::Changes renames;
    parse::porcelain(std::string_view(status->stdout_bytes).substr(0, LIST_CAP), renames);
    std::vector<std::string> olds;
    for (const auto& f : renames.files) {
      if (!f.orig_path || f.staged != "R") continue;
      if (std::find(remove.begin(), remove.end(), f.path) == remove.end()) continue;
      if (std::find(restore.begin(), restore.end(), *f.orig_path) != restore.end()) continue;
      olds.push_back(*f.orig_path);
    }
    if (!olds.empty()) {
      auto present = list(machine, *top, with_paths({"ls-tree", "-z", "--name-only", "HEAD"}, olds));
      if (!present) return std::unexpected(present.error());
      for (auto& o : olds)
        if (present->contains(o)) restore.push_back(std::move(o));
    }
  }

  auto step = [&](Args args, const std::vector<std::string>& list) -> std::expected<void, std::string> {
    if (list.empty()) return {};
    auto out = checked(git(machine, *top, with_paths(std::move(args), list), SMALL_CAP));
    if (!out) return std::unexpected(out.error());
    return {};
  };
  if (auto r = step({"restore", "--source=HEAD", "--staged", "--worktree"}, restore); !r) return r;
  if (auto r = step({"rm", "-f", "-r", "-q"}, remove); !r) return r;
  return step({"clean", "-f", "-d", "-q"}, clean);
}

}  // namespace git
