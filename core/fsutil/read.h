// Whole reads of state and credential files. Such a file is opened without blocking (a FIFO in
// its place never hangs the program, also while it holds a lock), must be a regular file once
// open (a link to a device is refused), and is read up to a cap fit for its kind.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace fsutil {

// The refusals of `read_regular`, in their own error category.
enum class Refusal { not_regular = 1, too_large };
const std::error_category& refusal_category();
std::error_code make_error_code(Refusal refusal);

// The bytes of the regular file at `path` (links followed), at most `cap` of them. Errors: the
// operating system's (ENOENT for a missing file, EISDIR for a folder), Refusal::not_regular ("not a regular file")
// or Refusal::too_large ("larger than the limit for its kind").
std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path, std::size_t cap);

// Whether `ec` is one of the refusals above.
bool refused(const std::error_code& ec);

// "{path}: {reason}", the form a refusal reaches the user in.
std::string describe(const std::filesystem::path& path, const std::error_code& ec);

}  // namespace fsutil

template <>
struct std::is_error_code_enum<fsutil::Refusal> : std::true_type {};
