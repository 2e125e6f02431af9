#include "accounts/files.h"

#include <fcntl.h>

#include "fsutil/fd.h"

namespace accounts::files {

std::expected<std::string, std::error_code> read(const std::filesystem::path& path) {
  fsutil::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(fsutil::last_error());
  return fsutil::read_to_end(file.get(), SIZE_MAX - 1);
}

bool not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

}  // namespace accounts::files
