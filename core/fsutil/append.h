// Appending records to a line file (one record per line, never rewritten), such that a record is
// either wholly in the file or not at all: a short write (a full disk, a size limit) is taken back
// instead of leaving a fragment that the next record would join.
#pragma once
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace fsutil {

// Appends `line` (its bytes and their final line feed) to `path`, creating the file with `mode`
// (less the umask) when missing; the mode of an existing file is not touched. The folder must
// exist. Writers exclude each other with an exclusive flock on the file itself, waited for as
// `FileLock::lock` does (3 s); readers need no lock.
//
// A file whose last byte is not a line feed (a fragment left by a crash) gets one first, so that
// the new line stands on its own. When the write fails the file is cut back to its size before
// the call, and the error is the operating system's error of the write (or of the open or the
// lock, when those fail).
std::expected<void, std::error_code> append_line(const std::filesystem::path& path, std::string_view line,
                                                 mode_t mode);

}  // namespace fsutil
