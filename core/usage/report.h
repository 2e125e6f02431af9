// The usage report: every usage record of the selected days from both agents, priced, grouped
// into session rows, day rows and totals with per-model breakdowns. Records reach the report
// as items; Claude entries become items here, Codex items are built by the Codex pipeline.
#pragma once
#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/saturating.h"
#include "core/usage/usage.h"

namespace usage::entry {
struct Entry;
}

namespace usage::report {

// Five token counters, written flattened into the object that holds them.
struct Tokens {
  std::uint64_t input = 0;           // "inputTokens"
  std::uint64_t output = 0;          // "outputTokens"
  std::uint64_t cache_creation = 0;  // "cacheCreationTokens"
  std::uint64_t cache_read = 0;      // "cacheReadTokens"
  std::uint64_t total = 0;           // "totalTokens"
  bool operator==(const Tokens&) const = default;
};

// Adds each of `more`'s counters to `t`'s, each sum stopping at the largest count.
inline void add_tokens(Tokens& t, const Tokens& more) {
  t.input = saturating::plus(t.input, more.input);
  t.output = saturating::plus(t.output, more.output);
  t.cache_creation = saturating::plus(t.cache_creation, more.cache_creation);
  t.cache_read = saturating::plus(t.cache_read, more.cache_read);
  t.total = saturating::plus(t.total, more.total);
}

// One priced usage record of either agent. `model` and `unpriced` are views of texts that
// live as long as the process (see `entry::intern`).
struct Item {
  std::string day;  // day key in the report time zone
  std::optional<std::string_view> model;
  std::optional<std::string_view> unpriced;
  std::string_view provider;  // "claude" or "codex"
  std::shared_ptr<const std::string> session;
  std::shared_ptr<const std::string> project;
  std::int64_t timestamp_ms = 0;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t total = 0;
  double cost = 0;

  // The item of a Claude entry: cache writes are the 5-minute and 1-hour split when present,
  // and the total is the sum of the four counts.
  static Item from(const entry::Entry& entry);
};

struct ModelBreakdown {
  std::string model_name;
  Tokens tokens;
  double cost = 0;
  // The total tokens of the model's records that had no price at all (listed as unpriced and
  // costing nothing; an estimated price is a price): all of `tokens.total` when none was
  // priced. Not part of the JSON form.
  std::uint64_t unpriced_tokens = 0;
};

struct SessionRow {
  std::string provider;
  std::string session_id;
  std::string project_path;
  Tokens tokens;
  double total_cost = 0;
  std::string first_activity;
  std::string last_activity;
  std::vector<std::string> models_used;
  std::vector<ModelBreakdown> model_breakdowns;
};

struct DayRow {
  std::string date;
  Tokens tokens;
  double total_cost = 0;
  std::vector<std::string> models_used;
  std::vector<ModelBreakdown> model_breakdowns;
};

struct Totals {
  Tokens tokens;
  double total_cost = 0;
  std::vector<std::string> unpriced_models;
};

struct Report {
  std::vector<SessionRow> sessions;
  std::vector<DayRow> daily;
  Totals totals;
};

// The accumulator of one row.
struct Acc {
  // The per-model sums in the order the models were first seen (a row has a few models), keyed
  // by the items' model texts, which live as long as the process.
  struct ModelSums {
    Tokens tokens;
    double cost = 0;
    std::uint64_t unpriced_tokens = 0;
  };
  std::vector<std::pair<std::string_view, ModelSums>> per_model;
  Tokens tokens;
  double cost = 0;
  std::int64_t first_ms = INT64_MAX;
  std::int64_t last_ms = 0;

  void add(const Item& item);
  // The models in the order first seen.
  std::vector<std::string> models() const;
  // The per-model sums sorted by cost (highest first), then by name; empties `per_model`.
  std::vector<ModelBreakdown> breakdowns();
};

// Groups records into rows and totals as they come, in the order they are added. Items and
// entries are read where they lie: their texts other than the day must outlive the builder. A Claude entry counts
// exactly as `Item::from` of it would.
class Builder {
 public:
  Builder();
  ~Builder();
  void add(const Item& item);
  void add(const entry::Entry& entry);
  // Adds the entries in order, as one `add` after another would, on several threads for a
  // large list.
  void add(std::span<const entry::Entry* const> entries);
  // The rows; rows with no tokens are left out but still count in the totals.
  Report finish() &&;

 private:
  struct Rows;
  std::unique_ptr<Rows> rows_;
};

// Groups items into rows and totals. Rows with no tokens are left out but still count in the
// totals.
Report build(std::vector<Item> items);

// Unix milliseconds as "%Y-%m-%dT%H:%M:%S.mmmZ" in UTC; empty outside years -9999..9999.
std::string iso(std::int64_t ms);

// The JSON text of a cost, as every JSON number is written (jsonio/number.h): the shortest
// digits that read back as the same double, written
// plainly while the point falls between 5 places before the first digit and 16 after it
// ("0.000015", "12.5", "1000000000000000.0"; a whole number keeps ".0"), else as one digit, the
// others after a point, "e" and the exponent ("1e-7", "1.25e-7", "1e16"); "null" when not finite.
std::string cost_text(double cost);

// The report as pretty JSON (camelCase keys), without a final line feed.
std::string to_json(const Report& report);
// Writes `to_json(report)` and a line feed to `out`, without making the text a string first.
void write_json(const Report& report, std::FILE* out);

}  // namespace usage::report

namespace usage {

// Builds the usage report of the options: Claude transcripts (unless the source is Codex),
// then Codex logs (unless the source is Claude). Unreadable files and lines contribute nothing;
// the only failures are the options' errors and a CLAUDE_CONFIG_DIR that names no data folder.
std::expected<report::Report, Error> make_report(const Options& options);
// The same, with `probe` telling what pruning by the since day needs of each transcript
// (`claude_files`).
std::expected<report::Report, Error> make_report(const Options& options, const paths::ProbeFn& probe);

}  // namespace usage
