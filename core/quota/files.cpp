#include "quota/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil/atomic.h"
#include "fsutil/read.h"

namespace quota::files {

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto made = make_private_dir(dir.parent_path()); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::strerror(errno));
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(std::strerror(ENOTDIR));
  return {};
}

std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = fsutil::read_regular(path, limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::expected<void, std::string> write_private(const std::filesystem::path& path,
                                               const std::string& bytes) {
  if (auto made = make_private_dir(path.parent_path()); !made) return made;
  auto written = fsutil::atomic_write(path, bytes, 0600);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace quota::files
