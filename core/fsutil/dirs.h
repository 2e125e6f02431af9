// Folders of the system's own state (the data directory and everything below it, the
// multiplexer's config and state homes, runtime folders): private to the user from the moment
// they exist. Folders the user owns and merely has us write into are not touched by these.
#pragma once
#include <expected>
#include <filesystem>
#include <system_error>

namespace fsutil {

// Creates `dir` with its missing parents; each folder made here gets mode 0700 exactly, whatever
// the umask, and no other user ever sees it open. Existing folders are fine and keep their mode.
// A file in the way gives ENOTDIR; otherwise the error is the operating system's error of the
// failing step.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir);

// As `create_private_dirs`, and then sets `dir`'s own mode to 0700 also when it existed with
// another (parents that existed are left as they are). A symbolic link at `dir` is followed.
std::expected<void, std::error_code> make_private_dir(const std::filesystem::path& dir);

}  // namespace fsutil
