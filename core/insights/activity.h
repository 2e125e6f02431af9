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

namespace insights::activity {

using Map = std::map<std::string, std::vector<double>>;

// "activity too large", "activity must be an object of number arrays" or
// "bad activity entry <quoted key>".
std::expected<Map, std::string> parse(std::string_view text);

// The map of `<dir>/activity.json`; empty when missing, unreadable or invalid.
Map load(const std::filesystem::path& dir);

// The entries whose hour starts in [since_ms, until_ms).
Map within(Map map, std::int64_t since_ms, std::int64_t until_ms);

void merge(Map& self, Map other);

}  // namespace insights::activity
