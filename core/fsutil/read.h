// Whole reads of state and credential files, and of every other file a user or another program
// can replace. Such a file is opened without blocking (a FIFO in its place never hangs the
// program, also while it holds a lock), must be a regular file once open (a link to a device is
// refused), and is read up to a cap fit for its kind.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <sys/types.h>

#include "core/fsutil/fd.h"

namespace fsutil {

// The refusals of `read_regular`, in their own error category.
enum class Refusal { not_regular = 1, too_large };
const std::error_category& refusal_category();
std::error_code make_error_code(Refusal refusal);

// Whether a symbolic link at the path itself is followed (the default) or refused (the
// operating system's ELOOP), for files in folders of this system's own.
enum class Links { follow, refuse };

// The regular file at `path`, open for reading (close-on-exec, non-blocking), for readers that
// go on to stream it or to hand the path to a library that opens it again. With `create_mode` it
// is opened for appending instead, created with that mode (less the umask) when missing and never
// truncated (lock files). Errors: the operating system's (ENOENT for a missing file, EISDIR for a
// folder) or Refusal::not_regular ("not a regular file": a FIFO, a socket, a device).
std::expected<Fd, std::error_code> open_regular(const std::filesystem::path& path, Links links = Links::follow,
                                                std::optional<mode_t> create_mode = std::nullopt);

// The bytes of the regular file at `path`, at most `cap` of them. Errors: those of
// `open_regular`, the operating system's error of the read, or Refusal::too_large ("larger than
// the limit for its kind").
std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path, std::size_t cap,
                                                         Links links = Links::follow);

// As `read_regular`, into `buffer`, which the caller reuses from file to file: the content is
// followed by `padding` zero bytes that are not part of it, and the result is its size. The
// buffer's content is unspecified after an error.
std::expected<std::size_t, std::error_code> read_regular_into(const std::filesystem::path& path, std::size_t cap,
                                                              std::string& buffer, std::size_t padding = 0,
                                                              Links links = Links::follow);

// Whether `ec` is one of the refusals above.
bool refused(const std::error_code& ec);

// Whether the process `pid` has ended: there is none of that pid, or it is a zombie, which has
// ended and waits for its parent to reap it (its /proc stat says so). A pid that cannot be judged
// (another user's, or one whose state cannot be read) counts as living.
bool process_ended(pid_t pid);

// "{path}: {reason}", the form a refusal reaches the user in.
std::string describe(const std::filesystem::path& path, const std::error_code& ec);

// The text of an error of the functions above or of FileLock::open: a refusal described as above,
// the operating system's errors with their own text.
std::string error_text(const std::filesystem::path& path, const std::error_code& ec);

}  // namespace fsutil

template <>
struct std::is_error_code_enum<fsutil::Refusal> : std::true_type {};
