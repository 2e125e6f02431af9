// Whole-file replacement for state files. A reader, another process or a crash at any moment sees
// either the complete old content or the complete new content, never a mixture or an empty file,
// and the new file has exactly the permission bits asked for (private state files use 0600).
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "core/fsutil/dirs.h"

namespace fsutil {

// Replaces `path` with `bytes`: writes a temporary file beside it (created exclusively with
// `mode`, then set to exactly `mode` whatever the umask), flushes it to stable storage, renames
// it over the target and flushes the folder. The target's folder must exist; nothing is created.
// A symbolic link at `path` is replaced by a regular file, and the old file's mode and owner are
// not carried over.
//
// On failure the error is the operating system's error of the failing step, the target is
// untouched and the temporary file is removed. A failure to flush the folder after the rename
// is not reported: the new content is already in place. No lock is taken; concurrent writers
// use different temporary names and the last rename wins. After a write, temporary files of this
// naming in the folder whose process is gone (left by a kill) are removed.
std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path,
                                                  std::string_view bytes, mode_t mode);

// As `atomic_write`, and also gives back the file it replaced as it was at the instant of the
// replacement: the temporary file and the target trade places in one step, so a writer that
// replaced the target by a rename of its own a moment before is not lost unseen. nullopt when
// there was no file at `path`, it was not a regular file of at most `cap` bytes, or the file
// system cannot trade places (the target is then replaced as `atomic_write` does).
//
// With `whole`: a file given back that `whole` refuses was still being written in place by
// another program (truncated and partly rewritten through a descriptor it holds). The two files
// then trade places again, so that program's file is at `path` once more and the rest of its
// write lands there; nothing of `bytes` stays, and the error is `std::errc::device_or_resource_busy`.
std::expected<std::optional<std::string>, std::error_code> atomic_exchange(
    const std::filesystem::path& path, std::string_view bytes, mode_t mode, std::size_t cap,
    const std::function<bool(std::string_view)>& whole = {});

// The temporary file `atomic_write` uses for `path` from the calling thread: in the same folder
// ("." when the path has none), named "." + file name + "." + process id + "." + thread id +
// ".tmp". The file name is "file" when the path has no final name or it is not valid UTF-8.
std::filesystem::path temp_path(const std::filesystem::path& path);

}  // namespace fsutil
