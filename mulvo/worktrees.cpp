/*
 * Finds the git repository around a folder, lists its checkouts, and adds or removes linked
 * worktrees by running git on the local machine. repository() builds a snapshot that
 * checkout_of(), add() and remove() take as their starting point. None of them updates it, so a
 * caller that needs the new state after a change must call repository() again. Failures carry
 * "invalid_request" or "git", with a message for the caller.
 */
#include "mulvo/worktrees.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/git/parse.h"
#include "core/git/runner.h"
#include "core/jsonio.h"
#include "core/paths.h"
#include "core/text.h"

namespace mulvo::program::worktrees {

namespace fs = std::filesystem;
using request::Failure;

namespace {

// Listings and answers are short; an add checks out a whole tree and a remove deletes one.
constexpr unsigned QUICK_S = 10;
constexpr unsigned TREE_S = 120;

Failure invalid(std::string message) { return {"invalid_request", std::move(message)}; }

bool has_control(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Runs git in `folder` with `args`; its standard output when it succeeded, else git's words.
Outcome<std::string> git_in(std::string_view folder, const std::vector<std::string>& args, unsigned timeout_s) {
  auto cmd = git::git_cmd(machine::Transport::local(), folder, args);
  if (!cmd) return std::unexpected(Failure{"git", cmd.error().message()});
  auto out = git::checked(git::run(std::move(*cmd), std::nullopt, timeout_s, git::LIST_CAP));
  if (!out) return std::unexpected(Failure{"git", out.error().message()});
  return std::move(out->stdout_bytes);
}

// `git worktree list --porcelain -z`: records of NUL-ended attribute lines, each record ended
// by an empty line; the main checkout comes first.
std::vector<Checkout> listed(std::string_view bytes) {
  std::vector<Checkout> out;
  bool in_record = false;
  while (!bytes.empty()) {
    // A last line without its NUL is still read: npos makes substr take the rest, and bytes then
    // becomes empty, which ends the loop.
    auto end = bytes.find('\0');
    std::string_view line = bytes.substr(0, end);
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    if (line.empty()) {
      in_record = false;
      continue;
    }
    auto space = line.find(' ');
    std::string_view word = line.substr(0, space);
    std::string_view value = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (word == "worktree") {
      // out.empty() is tested before the push, so the first checkout is marked as not linked and
      // the later ones as linked; remove() relies on this.
      out.push_back({std::string(value), std::nullopt, "", !out.empty(), false});
      in_record = true;
      continue;
    }
    // Keeps out.back() from being called on an empty vector, and stray lines after a record's end
    // from changing that record.
    if (!in_record) continue;
    Checkout& c = out.back();
    // "branch refs/heads/fix/login" gives "fix/login", the prefix being 11 characters long. Other
    // words, such as "detached", are passed over and leave the defaults.
    if (word == "HEAD") c.head = value;
    else if (word == "branch") c.branch = value.starts_with("refs/heads/") ? value.substr(11) : value;
    else if (word == "locked") c.locked = true;
  }
  return out;
}

// Compares the folders on disk when the spellings differ, so a path through a symlink still
// matches. A path that cannot be examined gives false instead of an exception.
bool same_folder(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(fs::path(a), fs::path(b), ec);
}

}  // namespace

Outcome<Repository> repository(std::string_view folder) {
  // The folder rule of git's runner: "/...", "~" or "~/...", without control characters.
  if (!git::remote_folder_ok(folder)) return std::unexpected(invalid("path must be an absolute folder"));
  // The filesystem calls below do not know "~", so it is expanded first; the messages still show
  // the folder as the caller wrote it.
  const std::string path = paths::expand_home(folder).string();
  std::error_code ec;
  if (!fs::is_directory(fs::path(path), ec))
    return std::unexpected(invalid(jsonio::string_literal(folder) + " is not a folder"));
  auto top = git::root(machine::Transport::local(), path);
  if (!top) return std::unexpected(invalid(top.error().message()));
  if (!*top) return std::unexpected(invalid(jsonio::string_literal(folder) + " is not in a git repository"));
  // The linked worktrees of a repository share one common directory with the main checkout, so the
  // key is the same whichever of them the folder lies in. Without the absolute format git may
  // answer just ".git".
  auto common = git_in(**top, {"rev-parse", "--path-format=absolute", "--git-common-dir"}, QUICK_S);
  if (!common) return std::unexpected(common.error());
  auto list = git_in(**top, {"worktree", "list", "--porcelain", "-z"}, QUICK_S);
  if (!list) return std::unexpected(list.error());
  Repository repo;
  repo.key = text::lossy_utf8(text::trim(*common, "\r\n"));
  repo.checkouts = listed(*list);
  if (repo.checkouts.empty()) return std::unexpected(Failure{"git", "git listed no worktree for " + **top});
  // The main checkout is the root even when the folder lies in a linked one; for "/src/app" the
  // name is "app".
  repo.root = repo.checkouts.front().path;
  repo.name = fs::path(repo.root).filename().string();
  return repo;
}

// The result points into repo.checkouts, so it lasts only while that vector lives unchanged. Null
// means that git found no top folder or that the snapshot does not hold it.
const Checkout* checkout_of(const Repository& repo, std::string_view folder) {
  auto top = git::root(machine::Transport::local(), folder);
  if (!top || !*top) return nullptr;
  for (const auto& c : repo.checkouts)
    if (same_folder(c.path, **top)) return &c;
  return nullptr;
}

Outcome<std::string> add(const Repository& repo, std::string_view branch, std::string_view base) {
  const std::string refused = "invalid branch name " + jsonio::string_literal(branch);
  // A leading "-" could be read by git as an option, so it is refused before any git command sees
  // the name.
  if (branch.empty() || branch.starts_with('-') || has_control(branch)) return std::unexpected(invalid(refused));
  // Git's own rule for branch names; a name it would rewrite ("@{-1}") is refused too.
  auto checked = git_in(repo.root, {"check-ref-format", "--branch", std::string(branch)}, QUICK_S);
  if (!checked || text::trim(*checked, "\r\n") != branch) return std::unexpected(invalid(refused));
  if (base.starts_with('-') || has_control(base))
    return std::unexpected(invalid("invalid base " + jsonio::string_literal(base)));
  // With root "/src/app", branch "fix/login" goes to "/src/app-fix-login", beside the main
  // checkout. "fix-login" maps to the same folder, so the check below also catches such a pair.
  std::string folder = repo.name + "-" + std::string(branch);
  std::replace(folder.begin(), folder.end(), '/', '-');
  std::string target = (fs::path(repo.root).parent_path() / folder).string();
  // Git makes the branch before it looks at the folder: a folder it would refuse (anything but an
  // empty folder) is refused here, so that the refusal leaves no branch behind.
  std::error_code ec;
  // symlink_status looks at the link itself, so a symlink counts as existing and is refused, even
  // when it dangles or leads to an empty folder. A folder whose contents cannot be read is refused
  // as well.
  const auto there = fs::symlink_status(target, ec);
  if (fs::exists(there) && !(fs::is_directory(there) && fs::is_empty(target, ec) && !ec))
    return std::unexpected(invalid(jsonio::string_literal(target) + " already exists"));
  std::vector<std::string> args = {"worktree", "add", "--quiet", "-b", std::string(branch), "--", target};
  // Without a base, git starts the branch at the HEAD of repo.root, the main checkout.
  if (!base.empty()) args.emplace_back(base);
  if (auto added = git_in(repo.root, args, TREE_S); !added) return std::unexpected(added.error());
  return target;
}

// Works in two rounds: while an ignored entry is not in delete_ignored, nothing is deleted and the
// full list comes back; the caller repeats the call with those names to agree. The listing is made
// anew each time, so an entry that appeared in between stops the removal again.
Outcome<Removal> remove(const Repository& repo, std::string_view path,
                        const std::vector<std::string>& delete_ignored) {
  const Checkout* found = nullptr;
  for (const auto& c : repo.checkouts)
    if (same_folder(c.path, path)) found = &c;
  if (!found) return std::unexpected(invalid(jsonio::string_literal(path) + " is not a worktree of " + repo.root));
  if (!found->linked) return std::unexpected(invalid("the main checkout of a repository is never removed"));
  // Git deletes ignored files along with a worktree without asking, hence this listing. A folder
  // ignored as a whole shows as one entry, such as "build/", and agreeing to it covers all its
  // contents.
  auto listed = git_in(found->path, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"},
                       QUICK_S);
  if (!listed) return std::unexpected(listed.error());
  Removal removal;
  std::set<std::string> agreed(delete_ignored.begin(), delete_ignored.end());
  bool all_agreed = true;
  for (std::string_view rest = *listed; !rest.empty();) {
    auto nul = rest.find('\0');
    if (auto entry = rest.substr(0, nul); !entry.empty()) {
      removal.ignored.push_back(git::parse::path_text(entry));
      // Names are compared in the form path_text gives, so the caller must return them exactly as
      // received. One miss settles the answer, but the loop goes on to complete the list.
      all_agreed = all_agreed && agreed.contains(removal.ignored.back());
    }
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  if (!all_agreed) return removal;
  // Runs from the main checkout, since the worktree's own folder is about to go. There is no
  // --force, so git still refuses a worktree with modified or untracked files, or a locked one.
  if (auto removed = git_in(repo.root, {"worktree", "remove", "--", found->path}, TREE_S); !removed)
    return std::unexpected(removed.error());
  removal.removed = true;
  removal.ignored.clear();
  return removal;
}

}  // namespace mulvo::program::worktrees
