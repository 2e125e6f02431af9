// The git side of the server's worktree methods: the repository a folder belongs to with its
// checkouts, and adding and removing linked worktrees. Git runs on this machine through the git
// runner, with folders, branch names and bases as its arguments, never through a shell. Failures
// are the protocol's error codes with sentences shown to the user unchanged; where git refuses
// (a dirty worktree, a branch that exists, a folder in the way) the message is git's own.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mulvo/request_json.h"

namespace mulvo::program::worktrees {

template <typename T>
using Outcome = std::expected<T, request::Failure>;

// One working tree of a repository, as git lists it.
struct Checkout {
  std::string path;                   // its top folder
  std::optional<std::string> branch;  // the branch's short name; none when detached
  std::string head;                   // the commit checked out; empty before the first commit
  bool linked = false;                // false for the repository's main checkout
  bool locked = false;
};

struct Repository {
  std::string key;                  // the absolute path of the repository's common git folder
  std::string name;                 // the main checkout's folder name
  std::string root;                 // the main checkout's top folder
  std::vector<Checkout> checkouts;  // the main checkout first, then the linked ones
};

// The repository that `folder` lies in, read from git now. `folder` must name an existing folder
// by an absolute path or one starting with "~" or "~/" (this user's home), without control
// characters ("invalid_request" otherwise, and when it is outside any repository); a failing git
// answers "git" with git's words.
Outcome<Repository> repository(std::string_view folder);

// The checkout of `repo` whose top folder holds `folder` (read as `repository` reads it); none
// when `folder` is in none of them.
const Checkout* checkout_of(const Repository& repo, std::string_view folder);

// Adds a linked worktree on a new branch `branch` started at `base` (the repository's HEAD when
// empty), in the folder beside the main checkout named "<repo name>-<branch>" with each "/" of
// the branch made "-". A branch name git would refuse, or one starting with "-", and a base
// starting with "-" or holding control characters are refused ("invalid_request") before git
// changes anything. Returns the new checkout's top folder.
Outcome<std::string> add(const Repository& repo, std::string_view branch, std::string_view base);

// What a removal did: the worktree is gone, or it stays because it holds files git ignores
// (`.env`, `build/`) that removing it would delete and that `delete_ignored` did not name: those
// entries, relative to its top folder (a folder ending in "/"), in the text form of
// `git::parse::path_text`.
struct Removal {
  bool removed = false;
  std::vector<std::string> ignored;
};

// Removes the linked worktree at `path` of `repo` as `git worktree remove` does without force:
// git refuses a worktree with modified or untracked files, or a locked one, in its own words.
// Git would delete what it ignores without asking, so a worktree that holds an ignored entry
// not in `delete_ignored` is kept and the entries are answered. The main checkout, and a folder
// that is no linked worktree of `repo`, are refused ("invalid_request") without running git.
Outcome<Removal> remove(const Repository& repo, std::string_view path,
                        const std::vector<std::string>& delete_ignored);

}  // namespace mulvo::program::worktrees
