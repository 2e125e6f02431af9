/*
 * Turns stat results into values that can be compared: a FileStamp for cache checks and a clamped
 * nanosecond count for file times. Any stat failure, not just a missing file, yields no stamp.
 */
#include "core/fsutil/stamp.h"

#include <sys/stat.h>

namespace fsutil {

std::int64_t nanoseconds(const struct ::timespec& t) {
  std::int64_t ns;
  // A tv_sec of 10,000,000,000 overflows the multiplication, as 64 bits hold about 9.2 billion
  // seconds in nanoseconds, and gives INT64_MAX. The sign of tv_sec tells which end was passed.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), 1'000'000'000, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(t.tv_nsec), &ns))
    return t.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  return ns;
}

FileStamp FileStamp::from(const struct stat& st) {
  return FileStamp{
      .inode = static_cast<std::uint64_t>(st.st_ino),
      .size = static_cast<std::uint64_t>(st.st_size),
      .modified_sec = static_cast<std::int64_t>(st.st_mtim.tv_sec),
      .modified_nsec = static_cast<std::int64_t>(st.st_mtim.tv_nsec),
      .changed_sec = static_cast<std::int64_t>(st.st_ctim.tv_sec),
      .changed_nsec = static_cast<std::int64_t>(st.st_ctim.tv_nsec),
  };
}

std::optional<FileStamp> stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp::from(st);
}

}  // namespace fsutil
