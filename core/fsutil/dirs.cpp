/*
 * Creates folder chains that only their owner can enter, one path component at a time.
 * `make_private_dir` builds on `create_private_dirs` and also tightens the last folder when it
 * already existed.
 */
#include "core/fsutil/dirs.h"

#include <cerrno>

#include <sys/stat.h>

namespace fsutil {

// For "a/b" this makes "a", then "a/b". Folders already there keep their mode, and those made
// before a failure remain.
std::expected<void, std::error_code> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path made;
  for (const auto& part : dir) {
    if (part.empty()) continue;
    made /= part;
    if (::mkdir(made.c_str(), 0700) == 0) {
      // The umask can only take bits away, so the folder was never more open than 0700.
      if (::chmod(made.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
      continue;
    }
    // Saved first, because the `stat` below may overwrite `errno`.
    int err = errno;
    struct stat st{};
    // `stat` follows links, so a symbolic link to a folder is accepted.
    if (err == EEXIST && ::stat(made.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(std::error_code(err == EEXIST ? ENOTDIR : err, std::system_category()));
  }
  return {};
}

std::expected<void, std::error_code> make_private_dir(const std::filesystem::path& dir) {
  if (auto made = create_private_dirs(dir); !made) return made;
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return {};
}

}  // namespace fsutil
