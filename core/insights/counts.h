// Per-file counts of a Claude transcript: what its usage adds to an insights report, merged
// into one row per quarter hour, model and pricing state (fold::Part), so that a report over
// unchanged files merges a few rows per file instead of rebuilding every usage item. The fold
// cache keeps them beside each transcript's shard, under the same stamp.
//
// The rows are the file's usage after the de-duplication of its own records. That is exactly
// what the file adds to a report as long as no other file of the report records one of its
// messages (records of different messages never meet), which is why the counts keep the file's
// message hashes. Files linked by shared messages form a group, de-duplicated together; the
// group's counts (rows naming their member file) are kept too, under the members' stamps.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "insights/cache.h"
#include "insights/fold.h"
#include "insights/scan.h"
#include "usage/usage.h"

namespace usage::paths {
struct Transcript;
}

namespace insights::counts {

inline constexpr std::uint32_t VERSION = 1;
// The name a counts file adds to its shard's key: "<key>.counts.json".
inline constexpr const char* KIND = ".counts";
// The same for a group's counts, whose key names every member at its stamp.
inline constexpr const char* GROUP_KIND = ".group";

struct Row {
  std::uint32_t member = 0;  // the position of the row's file among a group's members
  // 2 × the quarter hour of the items (Unix ms / 900000, floored), plus 1 when they stand after
  // its start rather than on it.
  std::int64_t quarter = 0;
  std::optional<std::uint32_t> model;     // index into Counts::names
  std::optional<std::uint32_t> unpriced;  // index into Counts::names
  std::int64_t first_ms = 0, min_ms = 0, max_ms = 0;
  usage::report::Tokens tokens;
  usage::cost::Sum cost;
  std::uint64_t requests = 0;
  bool operator==(const Row&) const = default;
};

struct Counts {
  std::uint64_t prices = 0;                // the price table the costs were reckoned with
  std::vector<std::string> names;          // model texts the rows name
  std::vector<std::uint64_t> messages;     // the distinct message hashes, ascending
  std::vector<Row> rows;                   // in the order of their first items
  std::optional<std::int64_t> latest;      // the fold's latest instant
  std::optional<std::int64_t> earliest;    // the fold's earliest instant
  scan::Behaviour beh;
  bool operator==(const Counts&) const = default;
};

// The fingerprint of the price table compiled into this program.
std::uint64_t prices();

// The counts of a fold, from its priced entries (`ClaudeFold::entries`).
Counts of(const scan::ClaudeFold& fold, const usage::entry::Entries& entries);
// The counts of a group: the members' entries, in member order, de-duplicated together. Only
// the rows are filled.
Counts group(const std::vector<const usage::entry::Entries*>& members);
// Where a group's counts are kept: a file named after its members' path texts (so that a group
// whose files change keeps one file), holding the key that says for which stamps they serve.
struct GroupKey {
  std::string name;  // every member's path text, in order
  std::string key;   // the same with every member's stamp
};
GroupKey group_key(const std::vector<std::pair<std::string, cache::Stamp>>& members);

// The parts of the rows whose day in the zone lies within the bounds, appended in row order.
// They view their member transcript's session and project texts and the counts' names.
void parts(const Counts& counts, const std::vector<const usage::paths::Transcript*>& members,
           const usage::Zone& zone, const usage::Bounds& bounds, std::vector<fold::Part>& out);

// The counts stored under a key (a source's path text, or a group's key) at this stamp,
// reckoned with this program's prices; none otherwise. Nothing is counted. The file is named
// after `name`, the key itself when empty.
std::shared_ptr<const Counts> load(const cache::Store& store, std::string_view key, const cache::Stamp& stamp,
                                   std::string_view kind = KIND, std::string_view name = {});
// Stores counts under a key at a stamp, like a shard (failures ignored).
void save(const cache::Store& store, std::string_view key, const cache::Stamp& stamp, const Counts& counts,
          std::string_view kind = KIND, std::string_view name = {});

}  // namespace insights::counts
