#include "core/fsutil/stamp.h"

#include <sys/stat.h>

namespace fsutil {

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
