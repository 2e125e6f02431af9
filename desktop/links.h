// Helpers that let the front end show paths and commits found in text on this computer: a
// short summary of one commit and the kinds of a list of paths.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"

namespace links {

// 7 to 40 ASCII hexadecimal digits: the only hashes `git_commit` hands to git.
bool commit_hash_ok(std::string_view hash);

// `git show` of HASH^{commit} in `cwd` ("%h %s" then "%an · %ar" and a 64-column diffstat), as
// a JSON string; null when the hash is refused or git does not know the commit.
// "cwd must be an absolute folder"; the system's text when git cannot start.
app::Reply git_commit(const std::string& cwd, const std::string& hash);

// At most this many paths per `path_kinds` call ("Too many paths").
inline constexpr std::size_t MAX_KINDS = 64;

// "dir", "file" or null for each path, symbolic links followed; "~" expanded.
app::Reply path_kinds(const std::vector<std::string>& paths);

}  // namespace links
