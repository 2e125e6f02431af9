// Small file helpers shared by the quota modules: private folders and whole-file reads of the
// modest state files they keep (the cache, tap readings, provider caches).
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quota::files {

// Creates `dir` and its missing parents with mode 0700; an existing folder is accepted as it is.
// The error is the system's text.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// The whole file, or none when it cannot be read or is larger than `limit` bytes.
std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit = 64u << 20);

// Replaces `path` atomically with `bytes` (mode 0600), creating its folder 0700 first.
std::expected<void, std::string> write_private(const std::filesystem::path& path,
                                               const std::string& bytes);

}  // namespace quota::files
