/*
 * Reads whole files up to a byte limit and parses them as JSON on request.
 */
#include "core/accounts/files.h"

#include "core/fsutil/read.h"
#include "core/jsonio.h"

namespace accounts::files {

std::expected<std::string, std::error_code> read(const std::filesystem::path& path, std::size_t cap) {
  return fsutil::read_regular(path, cap);
}

// Read and parse failures both become nullopt, so a caller that needs the cause has to use `read`.
std::optional<jsonio::Json> read_json(const std::filesystem::path& path, std::size_t cap) {
  auto bytes = read(path, cap);
  if (!bytes) return std::nullopt;
  auto value = jsonio::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

}  // namespace accounts::files
