// The assistant panel's chat history: one JSON document of the front end's own shape in
// `assistant-history.json` of the data directory, stored compactly with object keys sorted and
// replaced whole, so a reader sees the old or the new document, never a mixture.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "core/fault.h"
#include "core/jsonio_fwd.h"

namespace assistant::history {

inline constexpr std::size_t MAX_BYTES = 16777216;
inline constexpr const char* FILE_NAME = "assistant-history.json";

// Failures are storage_failed, except a value too large to store (invalid_input).

// The stored value; JSON null without a file. "Assistant history is unreadable".
std::expected<jsonio::Json, fault::Error> history_get(const std::filesystem::path& data_dir);

// Stores `value` (the data directory made with 0700, the file 0600). "Assistant history is too
// large" over 16 MiB, "Quillmore data dir unavailable", "Assistant history write failed"; a
// failure leaves the previous file in place.
std::expected<void, fault::Error> history_set(const std::filesystem::path& data_dir, const jsonio::Json& value);

// Removes the file; a missing file is fine. "Assistant history delete failed".
std::expected<void, fault::Error> history_clear(const std::filesystem::path& data_dir);

}  // namespace assistant::history
