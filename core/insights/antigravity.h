// Antigravity conversations: one SQLite database per conversation under
// ~/.gemini/antigravity-cli/conversations, read strictly without writing (immutable, or from a
// private copy while Antigravity is writing one), folded into generations with token counts and
// the session's behaviour, priced into usage items, and the conversation titles from the
// summaries database. The stored values are Protocol Buffers messages; single fields are taken
// out by number.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/insights/scan.h"
#include "core/usage/report.h"

namespace insights::antigravity {

// One model generation.
struct Gen {
  std::int64_t ts = 0;
  std::optional<std::string> model;
  std::array<std::uint64_t, 3> tokens{};  // input, output, cache read
  bool operator==(const Gen&) const = default;
};

struct AgyFold {
  std::uint8_t v = 1;  // 0: the database (or its private copy) could not be opened
  std::optional<std::string> parent;
  std::vector<Gen> gens;
  scan::Behaviour beh;

  // Priced usage items of the generations with from <= ts < to, dated in the zone.
  std::vector<usage::report::Item> items(const std::string& stem, const usage::Zone& zone, std::int64_t from,
                                         std::int64_t to) const;
  bool operator==(const AgyFold&) const = default;
};

void write_json(std::string& out, const AgyFold& f);

// The conversation databases of a home folder, sorted by path.
std::vector<std::filesystem::path> files(const std::filesystem::path& home);

// Whether Antigravity is writing the database: its "-wal" file exists as a regular file.
bool live(const std::filesystem::path& path);

// Reads one conversation database. Never fails.
AgyFold scan(const std::filesystem::path& path);

// The Protocol Buffers field scanners: the first field of that number with the right wire type.
std::optional<std::string_view> bytes(std::string_view message, std::uint64_t field);
std::optional<std::uint64_t> varint(std::string_view message, std::uint64_t field);

// The price of a generation in US dollars; none when the model is not priced.
std::optional<double> price(std::string_view model, std::int64_t ts, std::uint64_t input, std::uint64_t output,
                            std::uint64_t cache_read);

// Every title of the summaries database, through a process-wide cache keyed by the database's
// and its log's file stamps.
std::map<std::string, std::string> all_titles(const std::filesystem::path& home);
// `all_titles` kept to the given ids.
std::map<std::string, std::string> titles(const std::filesystem::path& home, const std::vector<std::string>& ids);

}  // namespace insights::antigravity
