// The desktop application's hourly activity series (`activity.json` in the data directory): a
// map from the hour since the epoch (decimal text) to at most 10 finite, non-negative numbers,
// positions 0-8 additive and position 9 a maximum.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"

namespace insights::activity {

using Map = std::map<std::string, std::vector<double>>;

// Whether an entry is one the map holds: its key the decimal text of a signed 64-bit hour and at
// most 10 numbers, each finite and not negative.
bool valid_entry(std::string_view key, const std::vector<double>& values);

// "activity too large", "activity must be an object of number arrays" or
// "bad activity entry <quoted key>".
std::expected<Map, std::string> parse(std::string_view text);

// The map of `<dir>/activity.json`; empty when missing, unreadable or invalid.
Map load(const std::filesystem::path& dir);

// Validates `text` as `parse` does and replaces `<dir>/activity.json` with its canonical compact
// form: keys in ascending byte order ("10" before "9"), the later of two equal keys kept, numbers
// in the shortest form that reads back the same (three as 3.0). `dir` and its missing parents are
// made with mode 0700, the file is written atomically with mode 0600. The error is `parse`'s
// sentence, "activity too large" also when the canonical form is longer than `parse` takes
// (invalid_input), or the system's text of a failed folder creation or write (storage_failed);
// on any error the stored file is unchanged.
std::expected<void, fault::Error> save(const std::filesystem::path& dir, std::string_view text);

// The entries whose hour starts in [since_ms, until_ms).
Map within(Map map, std::int64_t since_ms, std::int64_t until_ms);

void merge(Map& self, Map other);

}  // namespace insights::activity
