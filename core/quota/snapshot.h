// Usage snapshots: one machine's month of Claude and Codex sessions with per-model token counts
// and costs, as this machine builds it, as a remote host's `usage-snapshot` prints it, as
// `quota-cache.json` keeps it and as a quota report carries it to other machines.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quota::snapshot {

// Token counts of one model within one session. JSON: {"input", "output", "cache_creation",
// "cache_read", "cost"}; the four counts are required, `cost` (US dollars) is optional and null or
// absent when the model could not be priced.
struct Counts {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t cache_read = 0;
  std::optional<double> cost;

  bool operator==(const Counts&) const = default;
};

// One session: its id ("uuid:" and the session UUID, or "unknown:" and the source's own id) and
// its models. JSON: {"session", "models": {model: Counts}}.
struct Sess {
  std::string session;
  std::map<std::string, Counts> models;

  bool operator==(const Sess&) const = default;
};

// A machine's snapshot. JSON: {"schema": 1, "sources": {"claude": [Sess], "codex": [Sess]}}.
// The session lists sit under "sources" in every place a snapshot is written or read (cache,
// report, remote `usage-snapshot` output), so one reader serves all of them.
struct Snapshot {
  std::uint32_t schema = 1;
  std::vector<Sess> claude;
  std::vector<Sess> codex;

  bool operator==(const Snapshot&) const = default;
};

// The month's figures of a list of snapshots.
struct Merged {
  std::optional<double> claude;  // US dollars, rounded to cents
  std::optional<double> codex;
  std::vector<std::string> claude_unpriced;  // model names without a price, sorted
  std::vector<std::string> codex_unpriced;
  std::string note;
};

// The zone whose calendar days make the quota month, whatever the zone of the process.
inline constexpr std::string_view ZONE = "America/Los_Angeles";

// This machine's snapshot of the days `since` to `until` ("YYYYMMDD", both included, days of
// `ZONE`), each model's cost as the usage report prices its records; a model none of whose
// records had a price has no cost. The error is the usage pipeline's message.
std::expected<Snapshot, std::string> local(const std::string& since, const std::string& until);

// A remote machine's snapshot, ready to merge: a model keeps the cost the remote gave it (its
// requests priced one by one there); one without a sound cost is priced here from its counts at
// the table's base prices (a total of many requests never reaches the long-context tier as one),
// and has no cost when the table does not know it.
Snapshot price_remote(Snapshot remote);

// Merges (source name, snapshot) pairs. Sessions are matched by canonical id (the text after
// "uuid:" compared without letter case; "unknown:" ids exactly) across sources. When the same
// session and model appear in more than one source, identical counts are one duplicate copy and
// are counted once; differing counts are one divergent copy and the copy with the most tokens
// counts. A provider's cost is absent when its sum is not above 0 and some model had no price.
// The note is "{source} {n} claude/{m} codex" per source joined by "; ", then "; {n} duplicate
// model copies" and "; {n} divergent copies (estimated)" when not zero.
Merged merge(const std::vector<std::pair<std::string, Snapshot>>& sources);

}  // namespace quota::snapshot
