/*
 * Loads, replaces and deletes one JSON document in a directory the caller passes. Nothing is
 * cached, so each call works on the disk as it is then. A missing file is a normal state: reading
 * gives null and deleting succeeds.
 */
#include "core/assistant/history.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/read.h"
#include "core/jsonio.h"

namespace assistant::history {

namespace fs = std::filesystem;

// The cap of the history file, far above any conversation the assistant keeps.
constexpr std::size_t MAX_HISTORY = std::size_t{64} << 20;

using fault::Kind;

std::expected<jsonio::Json, fault::Error> history_get(const fs::path& data_dir) {
  const fault::Error unreadable("Assistant history is unreadable", Kind::storage_failed);
  auto path = data_dir / FILE_NAME;
  std::error_code ec;
  auto st = fs::status(path, ec);
  // fs::status sets ec for a missing file as well, so this test must come before the one on ec, or
  // a first start would be reported as unreadable.
  if (st.type() == fs::file_type::not_found) return jsonio::Json(nullptr);
  if (ec || !fs::is_regular_file(st)) return std::unexpected(unreadable);
  auto bytes = fsutil::read_regular(path, MAX_HISTORY);
  if (!bytes) return std::unexpected(unreadable);
  auto value = jsonio::parse(*bytes);
  if (!value) return std::unexpected(unreadable);
  return std::move(*value);
}

std::expected<void, fault::Error> history_set(const fs::path& data_dir, const jsonio::Json& value) {
  std::string bytes;
  try {
    bytes = jsonio::compact(jsonio::sorted_keys(value));
  } catch (...) {
    return fault::fail(Kind::invalid_input, "Assistant history write failed");
  }
  // Exactly 16777216 bytes still pass. The check precedes the directory's creation, so a refused
  // value leaves the disk untouched.
  if (bytes.size() > MAX_BYTES) return fault::fail(Kind::invalid_input, "Assistant history is too large");
  if (!fsutil::create_private_dirs(data_dir))
    return fault::fail(Kind::storage_failed, "Quillmore data dir unavailable");
  if (!fsutil::atomic_write(data_dir / FILE_NAME, bytes, 0600))
    return fault::fail(Kind::storage_failed, "Assistant history write failed");
  return {};
}

std::expected<void, fault::Error> history_clear(const fs::path& data_dir) {
  auto path = data_dir / FILE_NAME;
  // unlink reads the path only up to its first NUL and could delete another file, hence the test
  // before the call.
  if (path.native().find('\0') != std::string::npos || (::unlink(path.c_str()) != 0 && errno != ENOENT))
    return fault::fail(Kind::storage_failed, "Assistant history delete failed");
  return {};
}

}  // namespace assistant::history
