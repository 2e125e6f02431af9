/*
 * Puts the fsutil calls behind the quota modules' own result types: a failed folder or write
 * becomes the system's message as a string, and a failed read becomes an empty optional with its
 * cause dropped.
 */
#include "core/quota/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/read.h"

namespace quota::files {

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  if (auto made = fsutil::create_private_dirs(dir); !made) return std::unexpected(made.error().message());
  return {};
}

std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = fsutil::read_regular(path, limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::expected<void, std::string> write_private(const std::filesystem::path& path,
                                               const std::string& bytes) {
  // Comes first because the file is written inside this folder; on failure nothing is written and
  // the folder's error text is returned unchanged.
  if (auto made = make_private_dir(path.parent_path()); !made) return made;
  auto written = fsutil::atomic_write(path, bytes, 0600);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace quota::files
