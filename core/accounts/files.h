// Whole-file reads for the account modules, keeping the error kind so callers can tell a
// missing file from an unreadable one.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/jsonio_fwd.h"

namespace accounts::files {

// Login files, settings and the account store; `.claude.json`, which keeps a history per
// project, has a larger limit of its own.
inline constexpr std::size_t STATE_CAP = std::size_t{8} << 20;
inline constexpr std::size_t CLAUDE_CONFIG_CAP = std::size_t{64} << 20;

// The file's bytes, read as `fsutil::read_regular` does (without blocking, regular files only, at
// most `cap` bytes); the operating system's error or the refusal otherwise (ENOENT for a
// missing file).
std::expected<std::string, std::error_code> read(const std::filesystem::path& path, std::size_t cap = STATE_CAP);

// The JSON value of the file, read as `read` does with `cap`; none when the file cannot be read
// or is not JSON.
std::optional<jsonio::Json> read_json(const std::filesystem::path& path, std::size_t cap = STATE_CAP);

// Whether `ec` says the file does not exist.
bool not_found(const std::error_code& ec);

}  // namespace accounts::files
