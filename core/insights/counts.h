// Per-file counts of a Claude transcript: what its usage adds to an insights report, merged
// into one row per quarter hour, model and pricing state (fold::Part), so that a report over
// unchanged files merges a few rows per file instead of rebuilding every usage item. The counts
// pack (pack.h) keeps them, under the stamp of the transcript they were made from.
//
// The rows are the file's usage after the de-duplication of its own records. That is exactly
// what the file adds to a report as long as no other file of the report records one of its
// messages (records of different messages never meet), which is why the counts keep the file's
// message hashes. Files linked by shared messages form a group, de-duplicated together; the
// group's counts (rows naming their member file) are kept too, under the members' stamps. The
// Codex usage of a report is kept the same way, its rows naming the log they come from.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/insights/fold.h"
#include "core/insights/scan.h"
#include "core/usage/report.h"
#include "core/usage/usage.h"

namespace usage::paths {
struct Transcript;
}

namespace insights::counts {

struct Row {
  std::uint32_t member = 0;  // the position of the row's source among the members (a group's files, Codex logs)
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

// Rows made from usage items taken in order, each naming the position of its source (a group's
// member, a Codex log): items of one source, quarter hour, model and pricing state share a row,
// rows stand in the order of their first items. Fills `counts.rows` and `counts.names`.
class Rows {
 public:
  explicit Rows(Counts& counts) : counts_(counts) {}
  void add(const usage::report::Item& item, std::uint32_t member);

 private:
  Counts& counts_;
  std::map<std::string_view, std::uint32_t> name_of_;
  std::map<std::tuple<std::uint32_t, std::int64_t, std::optional<std::uint32_t>, std::optional<std::uint32_t>>,
           std::size_t>
      row_of_;
};

// Where the rows' usage comes from: a session and its project, texts that outlive the parts.
struct Source {
  const std::string* session = nullptr;
  const std::string* project = nullptr;
};

// The parts of the rows whose day in the zone lies within the bounds, appended in row order, of
// `provider`. They view their source's session and project texts and the counts' names.
void parts(const Counts& counts, std::span<const Source> members, std::string_view provider,
           const usage::Zone& zone, const usage::Bounds& bounds, std::vector<fold::Part>& out);
// The same for Claude transcripts.
void parts(const Counts& counts, const std::vector<const usage::paths::Transcript*>& members,
           const usage::Zone& zone, const usage::Bounds& bounds, std::vector<fold::Part>& out);

}  // namespace insights::counts
