#include "core/git/changes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/git/runner.h"
#include "core/machine/utf8.h"
#include "core/text.h"

namespace git {
namespace {

using Args = std::vector<std::string>;

std::expected<Out, fault::Error> git(const machine::Transport& machine, const std::string& top, const Args& args,
                                     std::size_t cap, unsigned timeout_s = 10,
                                     const std::optional<std::string>& input = std::nullopt) {
  auto cmd = git_cmd(machine, top, args);
  if (!cmd) return std::unexpected(cmd.error());
  return run(std::move(*cmd), input, timeout_s, cap);
}

std::expected<std::string, fault::Error> top_folder(const machine::Transport& machine, std::string_view folder) {
  auto top = root(machine, folder);
  if (!top) return std::unexpected(top.error());
  if (!*top) return fault::fail(fault::Kind::not_a_repository, "Not inside a git repository");
  return std::move(**top);
}

Args with_paths(Args args, const std::vector<std::string>& paths) {
  args.emplace_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

std::expected<void, fault::Error> check_paths(const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > MAX_PATHS)
    return fault::fail(fault::Kind::invalid_input, "Expected 1 to 500 paths");
  for (const auto& p : paths)
    if (auto ok = parse::check_path(p); !ok) return ok;
  return {};
}

// NUL-separated listing output as git's bytes, empty pieces dropped.
std::vector<std::string> pieces(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    auto nul = bytes.find('\0');
    auto piece = bytes.substr(0, nul);
    if (!piece.empty()) out.emplace_back(piece);
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return out;
}

std::expected<std::vector<std::string>, fault::Error> list(const machine::Transport& machine, const std::string& top,
                                                           Args args) {
  auto out = checked(git(machine, top, args, LIST_CAP));
  if (!out) return std::unexpected(out.error());
  return pieces(std::string_view(out->stdout_bytes).substr(0, LIST_CAP));
}

std::expected<std::set<std::string>, fault::Error> list_set(const machine::Transport& machine, const std::string& top,
                                                            Args args) {
  auto listed = list(machine, top, std::move(args));
  if (!listed) return std::unexpected(listed.error());
  return std::set<std::string>(listed->begin(), listed->end());
}

// The entries of HEAD named by `paths`, each with its object type ("blob" for files and
// symbolic links, "tree", "commit" for a submodule), from `ls-tree -z`'s
// "mode type object<TAB>path" records.
std::expected<std::map<std::string, std::string>, fault::Error> head_types(const machine::Transport& machine,
                                                                           const std::string& top,
                                                                           const std::vector<std::string>& paths) {
  auto listed = list(machine, top, with_paths({"ls-tree", "-z", "HEAD"}, paths));
  if (!listed) return std::unexpected(listed.error());
  std::map<std::string, std::string> types;
  for (const auto& record : *listed) {
    auto tab = record.find('\t');
    auto sp = record.find(' ');
    if (tab == std::string::npos || sp == std::string::npos || sp > tab) continue;
    auto type_end = record.find(' ', sp + 1);
    if (type_end == std::string::npos || type_end > tab) continue;
    types.emplace(record.substr(tab + 1), record.substr(sp + 1, type_end - sp - 1));
  }
  return types;
}

// The folders a path passes through: "a/b/c" gives "a" and "a/b", and "d/" gives "d".
std::vector<std::string> leading(std::string_view path) {
  std::vector<std::string> out;
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    auto prefix = path.substr(0, slash);
    if (!prefix.empty() && !prefix.ends_with('/')) out.emplace_back(prefix);
  }
  return out;
}

// What lies on disk at some paths of the working tree (see `git::kinds`).
using Disk = std::unordered_map<std::string, char>;

std::expected<Disk, fault::Error> probe(const machine::Transport& machine, const std::string& top,
                                        const std::set<std::string>& paths) {
  Disk disk;
  if (paths.empty()) return disk;
  std::vector<std::string> list(paths.begin(), paths.end());
  auto letters = kinds(machine, top, list);
  if (!letters) return std::unexpected(letters.error());
  for (std::size_t i = 0; i < list.size(); ++i) disk.emplace(list[i], (*letters)[i]);
  return disk;
}

// A path that passes through a symbolic link on disk would have git read or write beyond it,
// possibly outside the repository: "Invalid path: P (Q is a symbolic link)".
std::expected<void, fault::Error> through_link(const std::vector<std::string>& paths, const Disk& disk) {
  for (const auto& p : paths)
    for (const auto& q : leading(p))
      if (auto it = disk.find(q); it != disk.end() && it->second == 'l')
        return fault::fail(fault::Kind::invalid_input,
                           "Invalid path: " + parse::shown(p) + " (" + parse::shown(q) + " is a symbolic link)");
  return {};
}

// Refuses the first path that passes through a symbolic link; only paths below a folder need
// the disk to be looked at.
std::expected<void, fault::Error> refuse_links(const machine::Transport& machine, const std::string& top,
                                               const std::vector<std::string>& paths) {
  std::set<std::string> folders;
  for (const auto& p : paths)
    for (auto& q : leading(p)) folders.insert(std::move(q));
  auto disk = probe(machine, top, folders);
  if (!disk) return std::unexpected(disk.error());
  return through_link(paths, *disk);
}

bool has_dot_component(std::string_view path) {
  while (true) {
    auto slash = path.find('/');
    if (path.substr(0, slash) == ".") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// The line counts of the changes. When the list was cut short, only the listed paths are
// counted (both sides of a rename, so that git still pairs them): a repository with tens of
// thousands of edits answers in the time of the ones shown, well within the runner's deadline,
// instead of counting every edit to show 500. Git lists every tracked change in path order before
// the untracked files, so the listed ones are all the tracked changes up to the last one listed:
// when an untracked file made the list, every tracked change is listed and nothing needs naming;
// otherwise a folder that does not hold the last listed path has all its changes listed, and is
// named whole instead of path by path. The counts are the same, and git matches a few folders
// instead of hundreds of paths against each file it tracks. A list of paths too long for one
// command line counts everything, as an uncut list does. On a paired machine the whole remote
// command, the paths quoted, travels as one argument of the SSH client, which the system bounds at
// 128 KiB: the paths are measured quoted, with room left for the script and the folder.
Args numstat_args(const parse::Changes& changes, bool cached) {
  Args args = {"diff", "--no-ext-diff", "--no-textconv"};
  if (cached) args.emplace_back("--cached");
  args.insert(args.end(), {"--numstat", "-z"});
  if (!changes.truncated || changes.files.empty()) return args;
  const bool all_tracked_listed = std::any_of(changes.files.begin(), changes.files.end(),
                                              [](const parse::FileChange& f) { return f.unstaged == "?"; });
  if (all_tracked_listed) return args;
  const std::string& last = changes.files.back().path;
  // The path's outermost folder that does not also hold the last listed path; the path itself
  // when each of its folders holds it.
  auto named = [&](const std::string& path) -> std::string_view {
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      if (last.compare(0, slash + 1, path, 0, slash + 1) != 0) return std::string_view(path).substr(0, slash);
    return path;
  };
  constexpr std::size_t PATHS_MAX = 96 * 1024;
  Args paths = {"--"};
  std::size_t bytes = 0;
  auto add = [&](std::string_view path) {
    paths.emplace_back(path);  // the runner makes every pathspec literal
    bytes += text::shell_quote(paths.back()).size() + 1;
  };
  std::string_view folder;  // the folder named last: the listed paths come in order
  for (const auto& file : changes.files) {
    std::string_view name = named(file.path);
    if (name.size() < file.path.size()) {
      if (name != folder) add(name);
      folder = name;
    } else {
      add(name);
    }
    if (file.orig_path) add(*file.orig_path);
  }
  if (bytes > PATHS_MAX) return args;
  args.insert(args.end(), paths.begin(), paths.end());
  return args;
}

// Git leaves some chosen paths as they were and still succeeds: a folder holding a repository of
// its own is not cleaned, and a submodule's checkout keeps its own commit and work. Each chosen
// path git still lists as changed is named: "Not discarded: P, Q (a repository of its own or a
// submodule's work stays as it is)".
std::expected<void, fault::Error> still_changed(const machine::Transport& machine, const std::string& top,
                                                const std::vector<std::string>& paths) {
  auto status = checked(git(machine, top,
                            with_paths({"status", "--porcelain=v2", "-z", "--ignore-submodules=none"}, paths),
                            LIST_CAP));
  if (!status) return std::unexpected(status.error());
  parse::Changes left;
  parse::porcelain(status->stdout_bytes, left, std::numeric_limits<std::size_t>::max());
  std::string named;
  for (const auto& p : paths) {
    const bool folder = p.ends_with('/');
    const bool listed = std::any_of(left.files.begin(), left.files.end(), [&](const parse::FileChange& f) {
      return f.path == p || (folder && f.path.starts_with(p)) || f.path == p + "/";
    });
    if (!listed) continue;
    named += named.empty() ? "" : ", ";
    named += parse::shown(p);
  }
  if (named.empty()) return {};
  return fault::fail(fault::Kind::not_done,
                     "Not discarded: " + named + " (a repository of its own or a submodule's work stays as it is)");
}

// What git knows of the chosen paths before they are sorted: which are untracked, which are in
// the index, and what HEAD holds at each (nothing when there is no commit yet).
struct Known {
  std::set<std::string> untracked, cached;
  std::map<std::string, std::string> in_head;
  bool has_head = false;
};

std::expected<Known, fault::Error> read_known(const machine::Transport& machine, const std::string& top,
                                              const std::vector<std::string>& paths) {
  Known known;
  auto untracked = list_set(machine, top, with_paths({"ls-files", "-z", "--others", "--directory"}, paths));
  if (!untracked) return std::unexpected(untracked.error());
  known.untracked = std::move(*untracked);
  auto head = git(machine, top, {"rev-parse", "--verify", "HEAD"}, SMALL_CAP);
  if (!head) return std::unexpected(head.error());
  known.has_head = head->success;
  if (head->success) {
    auto listed = head_types(machine, top, paths);
    if (!listed) return std::unexpected(listed.error());
    known.in_head = std::move(*listed);
  }
  auto cached = list_set(machine, top, with_paths({"ls-files", "-z", "--cached"}, paths));
  if (!cached) return std::unexpected(cached.error());
  known.cached = std::move(*cached);
  return known;
}

// How each chosen path is discarded: cleaned away, restored from HEAD, or removed from the index.
struct Sorted {
  std::vector<std::string> clean, restore, remove;
};

// Every path is sorted and every check made before anything runs, so a refused call changes
// nothing.
std::expected<Sorted, fault::Error> sort_paths(const std::vector<std::string>& paths, const Known& known) {
  Sorted sorted;
  for (const auto& p : paths) {
    auto type = known.in_head.find(p);
    bool folder_in_head = type != known.in_head.end() && type->second == "tree";
    if (type != known.in_head.end() && !folder_in_head) {
      // Also a staged deletion whose file is back on disk: discarding it means HEAD's form.
      sorted.restore.push_back(p);
    } else if (known.untracked.contains(p)) {
      sorted.clean.push_back(p);
    } else if (p.ends_with('/')) {
      return fault::fail(fault::Kind::invalid_input, "Invalid path: " + parse::shown(p));
    } else if (known.cached.contains(p)) {
      // Also a staged file where HEAD has a folder: the file is the change.
      sorted.remove.push_back(p);
    } else if (folder_in_head) {
      sorted.restore.push_back(p);
    } else {
      return fault::fail(fault::Kind::invalid_input, "Invalid path: " + parse::shown(p));
    }
  }
  return sorted;
}

bool chosen(const std::vector<std::string>& list, const std::string& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// The index as git sees it: staged renames, submodules' own work, and staged paths that a
// restore would have to drop. Only read when something is restored or removed.
std::expected<parse::Changes, fault::Error> read_index(const machine::Transport& machine, const std::string& top,
                                                       const Sorted& sorted) {
  parse::Changes index;
  if (sorted.restore.empty() && sorted.remove.empty()) return index;
  auto status = checked(git(
      machine, top, {"status", "--porcelain=v2", "-z", "--untracked-files=no", "--ignore-submodules=none"}, LIST_CAP));
  if (!status) return std::unexpected(status.error());
  if (status->stdout_bytes.size() > LIST_CAP)
    return fault::fail(fault::Kind::refused, "Too many changes to discard safely");
  parse::porcelain(status->stdout_bytes, index, std::numeric_limits<std::size_t>::max());
  return index;
}

// Removing a new submodule removes its folder; work of its own there is never thrown away.
std::expected<void, fault::Error> refuse_submodule_work(const parse::Changes& index, const Sorted& sorted) {
  for (const auto& f : index.files)
    if (!f.submodule.empty() && f.submodule != "S..." && chosen(sorted.remove, f.path))
      return fault::fail(fault::Kind::refused,
                         "Cannot discard " + parse::shown(f.path) + ": the submodule has local modifications");
  return {};
}

// Status counts no ignored file as a submodule's own work, but removing a new submodule deletes
// its whole checkout, ignored files (settings, keys, builds) and all: a checkout that holds any
// is refused too.
std::expected<void, fault::Error> refuse_submodule_ignored(const machine::Transport& machine, const std::string& top,
                                                           const parse::Changes& index, const Sorted& sorted) {
  std::vector<std::string> checkouts;
  for (const auto& f : index.files)
    if (!f.submodule.empty() && chosen(sorted.remove, f.path)) checkouts.push_back(f.path);
  if (checkouts.empty()) return {};
  auto letters = kinds(machine, top, checkouts);
  if (!letters) return std::unexpected(letters.error());
  for (std::size_t i = 0; i < checkouts.size(); ++i) {
    if ((*letters)[i] != 'd') continue;
    auto ignored = list(machine, top + "/" + checkouts[i],
                        {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"});
    if (!ignored) return std::unexpected(ignored.error());
    if (!ignored->empty())
      return fault::fail(fault::Kind::refused, "Cannot discard " + parse::shown(checkouts[i]) +
                                                   ": the submodule holds ignored files, such as " +
                                                   parse::shown(ignored->front()));
  }
  return {};
}

// A rename, staged or made in the working tree (a new path added with intent to add where the
// old one went): removing its new path alone would lose the old file, which comes back from
// HEAD. Adds each such old path to the restored ones; gives what HEAD holds at every restored
// path.
std::expected<std::map<std::string, std::string>, fault::Error> restore_renamed_from(const machine::Transport& machine,
                                                                                     const std::string& top,
                                                                                     const Known& known,
                                                                                     const parse::Changes& index,
                                                                                     Sorted& sorted) {
  std::map<std::string, std::string> restore_types;
  for (const auto& p : sorted.restore) restore_types.emplace(p, known.in_head.at(p));
  if (sorted.remove.empty() || !known.has_head) return restore_types;
  std::vector<std::string> olds;
  for (const auto& f : index.files) {
    if (!f.orig_path || (f.staged != "R" && f.unstaged != "R")) continue;
    if (!chosen(sorted.remove, f.path) || chosen(sorted.restore, *f.orig_path)) continue;
    olds.push_back(*f.orig_path);
  }
  if (olds.empty()) return restore_types;
  auto present = head_types(machine, top, olds);
  if (!present) return std::unexpected(present.error());
  for (auto& o : olds) {
    auto type = present->find(o);
    if (type == present->end()) continue;
    restore_types.emplace(o, type->second);
    sorted.restore.push_back(std::move(o));
  }
  return restore_types;
}

// What is on disk in the way of each path and at each restored path; refused when a path
// passes through a symbolic link.
std::expected<Disk, fault::Error> look_on_disk(const machine::Transport& machine, const std::string& top,
                                               const std::vector<std::string>& paths,
                                               const std::vector<std::string>& restore) {
  std::set<std::string> looked_at(restore.begin(), restore.end());
  for (const auto* group : {&paths, &restore})
    for (const auto& p : *group)
      for (auto& q : leading(p)) looked_at.insert(std::move(q));
  auto disk = probe(machine, top, looked_at);
  if (!disk) return std::unexpected(disk.error());
  if (auto ok = through_link(paths, *disk); !ok) return std::unexpected(ok.error());
  if (auto ok = through_link(restore, *disk); !ok) return std::unexpected(ok.error());
  return disk;
}

// The old path of a rename comes back from HEAD although it was not chosen: whatever stands
// there now (a file of that name made again after the rename, untracked and listed apart) is not
// the rename's and would be lost, so the discard is refused.
std::expected<void, fault::Error> refuse_over_renamed(const std::vector<std::string>& paths, const Sorted& sorted,
                                                      const Disk& disk, const parse::Changes& index) {
  for (const auto& f : index.files) {
    if (!f.orig_path || (f.staged != "R" && f.unstaged != "R")) continue;
    const std::string& old = *f.orig_path;
    if (!chosen(sorted.remove, f.path) || chosen(paths, old) || !chosen(sorted.restore, old)) continue;
    if (disk.at(old) == '-') continue;
    return fault::fail(fault::Kind::refused, "Cannot discard " + parse::shown(f.path) + ": restoring " +
                                                 parse::shown(old) + ", its name before the rename, would overwrite " +
                                                 parse::shown(old));
  }
  return {};
}

// A staged deletion whose file is back on disk: the file is shown, and so chosen, unless git
// ignores it.
std::expected<void, fault::Error> refuse_ignored(const machine::Transport& machine, const std::string& top,
                                                 const Known& known, const std::vector<std::string>& restore) {
  std::vector<std::string> kept_files;
  for (const auto& p : restore)
    if (known.untracked.contains(p)) kept_files.push_back(p);
  if (kept_files.empty()) return {};
  auto ignored =
      list_set(machine, top, with_paths({"ls-files", "-z", "--others", "--ignored", "--exclude-standard"}, kept_files));
  if (!ignored) return std::unexpected(ignored.error());
  for (const auto& p : kept_files)
    if (ignored->contains(p))
      return fault::fail(
          fault::Kind::refused,
          "Cannot discard " + parse::shown(p) + ": restoring it would overwrite the ignored file " + parse::shown(p));
  return {};
}

// Restoring a path replaces whatever stands where HEAD's form goes: a folder where a file or
// link was, a file or a staged path where a folder was, staged paths inside a file's place.
// That is refused unless it was chosen too, in which case it is deleted first. `staged` holds
// the index paths with a staged change other than a deletion: where HEAD has a folder or a
// file, such a path in place of it or inside it is held by the index alone.
std::expected<void, fault::Error> refuse_replaced(const Sorted& sorted,
                                                  const std::map<std::string, std::string>& restore_types,
                                                  const Disk& disk, const parse::Changes& index) {
  std::set<std::string> staged, deleted_first(sorted.remove.begin(), sorted.remove.end());
  deleted_first.insert(sorted.clean.begin(), sorted.clean.end());
  for (const auto& f : index.files)
    if (f.staged && *f.staged != "D") staged.insert(f.path);
  for (const auto& p : sorted.restore) {
    const bool file_in_head = restore_types.at(p) == "blob";
    if (file_in_head && disk.at(p) == 'd')
      return fault::fail(fault::Kind::refused, "Cannot discard " + parse::shown(p) +
                                                   ": restoring it would delete the folder " + parse::shown(p) +
                                                   " and what it holds");
    for (const auto& q : leading(p))
      if ((disk.at(q) == 'f' || staged.contains(q)) && !deleted_first.contains(q))
        return fault::fail(fault::Kind::refused,
                           "Cannot discard " + parse::shown(p) + ": restoring it would delete " + parse::shown(q));
    if (!file_in_head) continue;
    const std::string inside = p + "/";
    for (auto it = staged.lower_bound(inside); it != staged.end() && it->starts_with(inside); ++it)
      if (!deleted_first.contains(*it))
        return fault::fail(fault::Kind::refused, "Cannot discard " + parse::shown(p) +
                                                     ": restoring it would delete the staged " + parse::shown(*it));
  }
  return {};
}

// A restore that fails part way (a filter that cannot produce a file's content) has already
// deleted the working-tree file, so what is there is kept aside until git has succeeded.
std::expected<std::optional<SetAside>, fault::Error> set_aside_restored(const machine::Transport& machine,
                                                                        const std::string& top,
                                                                        const std::vector<std::string>& restore,
                                                                        const Disk& disk) {
  std::optional<SetAside> kept;
  if (restore.empty()) return kept;
  auto git_dir = checked(git(machine, top, {"rev-parse", "--absolute-git-dir"}, SMALL_CAP));
  if (!git_dir) return std::unexpected(git_dir.error());
  std::string dir(text::trim(git_dir->stdout_bytes, "\r\n"));
  std::vector<std::string> present;
  for (const auto& p : restore)
    if (disk.at(p) != '-') present.push_back(p);
  auto made = SetAside::make(machine, top, dir, std::move(present));
  if (!made) return std::unexpected(made.error());
  kept.emplace(std::move(*made));
  return kept;
}

// Runs one git step of a discard on `list`, when it is not empty.
std::expected<void, fault::Error> discard_step(const machine::Transport& machine, const std::string& top, Args args,
                                               const std::vector<std::string>& list) {
  if (list.empty()) return {};
  auto out = checked(git(machine, top, with_paths(std::move(args), list), SMALL_CAP));
  if (!out) return std::unexpected(out.error());
  return {};
}

}  // namespace

std::expected<std::optional<parse::Changes>, fault::Error> status_on(const machine::Transport& machine,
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

  auto unstaged = checked(git(machine, changes.root, numstat_args(changes, false), LIST_CAP));
  if (!unstaged) return std::unexpected(unstaged.error());
  auto staged = checked(git(machine, changes.root, numstat_args(changes, true), LIST_CAP));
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

std::expected<parse::FileDiff, fault::Error> diff_on(const machine::Transport& machine, std::string_view folder,
                                                     std::string_view path, bool staged) {
  if (auto ok = parse::check_path(path); !ok) return std::unexpected(ok.error());
  auto top = top_folder(machine, folder);
  if (!top) return std::unexpected(top.error());
  if (path.ends_with('/')) return parse::FileDiff{};
  const std::string p(path);
  // An untracked path is read by `diff --no-index`, which would follow a link in its way.
  if (auto ok = refuse_links(machine, *top, {p}); !ok) return std::unexpected(ok.error());
  Args common = {"diff", "--no-color", "--no-ext-diff", "--no-textconv"};
  std::expected<Out, fault::Error> out;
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

std::expected<void, fault::Error> stage_on(const machine::Transport& machine, std::string_view folder,
                                           const std::vector<std::string>& paths, bool stage) {
  if (auto ok = check_paths(paths); !ok) return ok;
  auto top = top_folder(machine, folder);
  if (!top) return std::unexpected(top.error());
  if (auto ok = refuse_links(machine, *top, paths); !ok) return ok;
  Args args = stage ? Args{"add"} : Args{"reset", "-q"};
  auto out = checked(git(machine, *top, with_paths(std::move(args), paths), SMALL_CAP));
  if (!out) return std::unexpected(out.error());
  return {};
}

std::expected<std::string, fault::Error> commit_on(const machine::Transport& machine, std::string_view folder,
                                                   const std::string& message) {
  if (machine::utf8::trim(message).empty()) return fault::fail(fault::Kind::invalid_input, "Commit message is empty");
  if (message.size() > MAX_MESSAGE) return fault::fail(fault::Kind::invalid_input, "Commit message is over 10 KB");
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

std::expected<void, fault::Error> discard_on(const machine::Transport& machine, std::string_view folder,
                                             const std::vector<std::string>& paths) {
  if (auto ok = check_paths(paths); !ok) return ok;
  for (const auto& p : paths)
    if (has_dot_component(p)) return fault::fail(fault::Kind::invalid_input, "Invalid path: " + parse::shown(p));
  auto top = top_folder(machine, folder);
  if (!top) return std::unexpected(top.error());

  auto known = read_known(machine, *top, paths);
  if (!known) return std::unexpected(known.error());
  auto sorted = sort_paths(paths, *known);
  if (!sorted) return std::unexpected(sorted.error());
  auto index = read_index(machine, *top, *sorted);
  if (!index) return std::unexpected(index.error());
  if (auto ok = refuse_submodule_work(*index, *sorted); !ok) return ok;
  auto restore_types = restore_renamed_from(machine, *top, *known, *index, *sorted);
  if (!restore_types) return std::unexpected(restore_types.error());
  auto disk = look_on_disk(machine, *top, paths, sorted->restore);
  if (!disk) return std::unexpected(disk.error());
  if (auto ok = refuse_ignored(machine, *top, *known, sorted->restore); !ok) return ok;
  if (auto ok = refuse_submodule_ignored(machine, *top, *index, *sorted); !ok) return ok;
  if (auto ok = refuse_over_renamed(paths, *sorted, *disk, *index); !ok) return ok;
  if (auto ok = refuse_replaced(*sorted, *restore_types, *disk, *index); !ok) return ok;
  auto kept = set_aside_restored(machine, *top, sorted->restore, *disk);
  if (!kept) return std::unexpected(kept.error());

  // Chosen paths that stand in a restored path's way go first, so the restore replaces nothing.
  if (auto r = discard_step(machine, *top, {"rm", "-f", "-q"}, sorted->remove); !r) return r;
  if (auto r = discard_step(machine, *top, {"clean", "-f", "-d", "-q"}, sorted->clean); !r) return r;
  if (auto r =
          discard_step(machine, *top, {"restore", "--source=HEAD", "--staged", "--worktree", "--no-recurse-submodules"},
                       sorted->restore);
      !r) {
    if (auto back = (*kept)->put_back(); !back)
      return fault::fail(r.error().kind(), r.error().message() + "\n" + back.error().message());
    return r;
  }
  kept->reset();
  return still_changed(machine, *top, paths);
}

}  // namespace git
