// Whole-file reads for the account modules, keeping the error kind so callers can tell a
// missing file from an unreadable one.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace accounts::files {

// The file's bytes; the operating system's error otherwise (ENOENT for a missing file).
std::expected<std::string, std::error_code> read(const std::filesystem::path& path);

// Whether `ec` says the file does not exist.
bool not_found(const std::error_code& ec);

}  // namespace accounts::files
