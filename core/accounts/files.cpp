#include "accounts/files.h"

#include "fsutil/read.h"

namespace accounts::files {

std::expected<std::string, std::error_code> read(const std::filesystem::path& path, std::size_t cap) {
  return fsutil::read_regular(path, cap);
}

bool not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

}  // namespace accounts::files
