// The quota model: which account a report line is about (`AccountRef`), what is cached about it
// (`Row` with its `Win` windows), how a fetch ended (`Fetched` or `Fail`) and the small rules the
// quota run applies to rows: taking a row out of the cache, applying an outcome, merging windows,
// the refresh gates and the report order. Times are Unix seconds throughout.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quota {

namespace cache {
struct Cache;
}

// One account to report. `provider` is "claude", "codex", "cursor" or "antigravity" (any other
// text is carried through and never fetched); `name` is the alias ("Signed in" for Antigravity).
struct AccountRef {
  std::string provider;
  std::string name;
  std::optional<std::string> tier;
  std::optional<std::string> acct;  // the identity a fetched login must have
  bool active = false;
  bool switchable = false;

  bool operator==(const AccountRef&) const = default;
};

// One limit window. In `quota-cache.json` it is {"label", "left", "resets_at"}: `left` is the
// percent left (number or null), `resets_at` the reset instant in Unix seconds (or null).
struct Win {
  std::string label;
  std::optional<double> left;
  std::optional<std::int64_t> resets_at;

  bool operator==(const Win&) const = default;
};

// A failed fetch. Without `retry_at` the run retries 300 s later; `rate_limited` keeps even a
// forced refresh away until `retry_at`.
struct Fail {
  std::string message;
  std::optional<std::int64_t> retry_at;
  bool rate_limited = false;

  bool operator==(const Fail&) const = default;
};

// What a provider returned on success: the windows, the reset instants of reset credits and the
// plan tier when the provider tells it.
struct Fetched {
  std::vector<Win> windows;
  std::vector<std::int64_t> resets;
  std::optional<std::string> tier;
};

using Outcome = std::expected<Fetched, Fail>;

// The cached state of one account, the value of an entry of `accounts` in `quota-cache.json`
// keyed by `key(provider, name)`. `hint`, `loading` and `bound` live in memory only: the run sets
// them for the report and they are never written to the cache.
struct Row {
  std::string provider;
  std::string name;
  bool active = false;
  bool switchable = false;
  std::vector<Win> windows;
  std::map<std::string, std::int64_t> window_observed;  // label -> instant of its last reading
  std::vector<std::int64_t> resets;
  std::vector<std::int64_t> fable_resets;
  std::optional<std::int64_t> fetched_at;
  std::optional<std::int64_t> last_attempt;
  std::optional<std::string> error;
  std::optional<std::int64_t> retry_at;
  bool rate_limited = false;
  std::optional<std::string> tier;
  std::optional<std::string> acct;
  bool direct = false;  // the direct OAuth path has been tried for this Claude row
  std::optional<std::string> generation;

  std::optional<std::string> hint;
  bool loading = false;
  bool bound = false;

  bool operator==(const Row&) const = default;
};

// The key of a row in the cache: provider, ":" and name.
std::string key(const std::string& provider, const std::string& name);

// A number of a provider's reply as a whole 64-bit number, truncated toward zero; none when it is
// not finite or lies outside what the type holds.
std::optional<std::int64_t> whole(double v);

// The committed native Claude profile a Claude row is checked against: its generation and its
// account fingerprint.
struct ClaudeProfile {
  std::string generation;
  std::string acct;
};

// Removes and returns the row stored for `ref`, or an empty row. A Claude row survives only while
// it is `direct` and `profile` is the committed profile it was fetched under (same fingerprint as
// `ref.acct`, same generation); when the reference names an `acct`, a row with another one (or
// none) starts empty, while a reference without one keeps the row's. Then the reference's fields are copied in (`name` is kept for
// an Antigravity row that has one; `tier` and `acct` only when the reference has them) and, for
// Claude, `generation` becomes the profile's.
Row take_row(cache::Cache& cache, const AccountRef& ref, const std::optional<ClaudeProfile>& profile);

// As above, reading the committed native profile of a Claude reference from the account store
// (an unreadable profile counts as none).
Row take_row(cache::Cache& cache, const AccountRef& ref);

// Folds `incoming` (observed at `observed_at`, or per label at `per_label`) into `windows`: an
// incoming window replaces the window of its label, or is appended, unless that label was observed
// later than the incoming reading; observation times are updated.
void merge_windows(std::vector<Win>& windows, std::map<std::string, std::int64_t>& observed,
                   const std::vector<Win>& incoming, std::int64_t observed_at,
                   const std::map<std::string, std::int64_t>* per_label = nullptr);

// Forgets the observation times after `now` (a row's or a status-line reading's): they were
// written before the clock went back, and a reading taken now is newer than any of them. How
// many were forgotten.
std::size_t forget_observed_after(std::map<std::string, std::int64_t>& observed, std::int64_t now);

// Applies a fetch outcome at `now`. A failure records `error`, `retry_at` (the failure's, else now
// plus 300 s) and `rate_limited` and keeps every window. A success sets the tier it carries, drops
// the windows whose label it no longer carries (noting `now` as their observation so an older
// reading cannot bring them back), merges the new windows (over any observed after `now`, which
// the clock going back left behind), replaces `resets`, sets `fetched_at` and clears the failure
// fields.
void apply(Row& row, const Outcome& outcome, std::int64_t now);

// The last time the provider was asked about the row: `last_attempt`, else `fetched_at`, else 0.
std::int64_t last_try(const Row& row);

// The least time between two requests about one account, in seconds.
inline constexpr std::int64_t SPACING_SECS = 60;

// True when `retry_at` lies after `now`.
bool retry_pending(const Row& row, std::int64_t now);

// The refresh gates of one account at `now`:
// - spacing: at least 60 s since `last_try`;
// - retry: a pending `retry_at` lets the fetch through only when forced and not rate limited;
// - freshness (unforced, no pending retry): data fetched less than `fresh_secs` ago is kept.
// A `last_try` or `fetched_at` after `now` (written before the clock went back) holds no gate.
bool due(const Row& row, std::int64_t now, std::int64_t fresh_secs, bool forced);

// The freshness limit of a provider's data, as its agent says (`agents::Quota`): 120 s for an
// active Codex or Claude account, 300 s for an inactive one, 120 s for Cursor, Antigravity and
// any other name.
std::int64_t fresh_secs(const std::string& provider, bool active);

// The report order: provider rank (claude, codex, cursor, antigravity, then any other), then
// `name` byte by byte; stable.
std::vector<AccountRef> sorted(std::vector<AccountRef> refs);

}  // namespace quota
