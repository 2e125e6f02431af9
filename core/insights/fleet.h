// The insights of every enabled paired machine: this machine's report plus each machine's own
// report, asked over SSH (this program's `insights --json --raw` there), kept per machine, range
// and zone in the data directory's "fleet" folder, and merged into one document.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/insights/insights.h"
#include "core/machine/catalogue.h"

namespace insights::fleet {

// The part of another machine's reply that the fleet report keeps.
struct Remote {
  std::optional<std::string> machine_id;
  std::string since;
  std::string timezone;
  fold::UsageView usage;
  sources::Cursor cursor;
  activity::Map activity;
  patterns::PatternsRaw patterns_raw;
  bool operator==(const Remote&) const = default;
};

// One machine's kept reply.
struct Cached {
  std::int64_t received_at = 0;
  Remote remote;
  bool operator==(const Cached&) const = default;
};

// Reads a reply: one JSON object (only blanks, tabs, line feeds and carriage returns after it);
// the error names the missing or repeated member.
std::expected<Remote, std::string> read_remote(std::string_view bytes);

// The compact cache file form and its reader (none when missing, unreadable or malformed).
std::string cached_json(const Cached& cached);
std::optional<Cached> read_cached(const std::filesystem::path& file);

// "insights-<id>-<range key>-<zone key>.json" in `data_dir`/fleet.
std::filesystem::path cache_file(const std::filesystem::path& data_dir, const std::string& id, const Range& range,
                                 const std::string& timezone);

// Whether a catalogue id may name files: 1-64 ASCII letters, digits, "-" or "_", not starting
// with "-".
bool valid_id(std::string_view id);

// The remote command line's arguments for a document; none when its zone text is not safe.
std::optional<std::vector<std::string>> remote_args(const Insights& doc);

// Asks (or only reads the cache of) one machine.
std::pair<Status, std::optional<Cached>> node(const machine::Machine& m, const std::filesystem::path& cache_path,
                                              const std::optional<std::vector<std::string>>& args,
                                              std::int64_t reply_time, bool ask, const std::string& zone_sent);

// Folds one machine's reply into the document being built.
void merge(Insights& doc, patterns::PatternsRaw& acc, Remote reply);

// The fleet report. `mode` 0: nothing asked or merged (rows from the cache files); 1: nothing
// asked, cached replies merged; 2: every included machine asked now.
std::expected<Insights, usage::Error> report(const Range& range, const std::optional<std::string>& zone,
                                             const std::filesystem::path& data_dir, bool cursor_fetch, int mode,
                                             const std::vector<std::string>& exclude, bool raw,
                                             const ProgressFn& progress);

// As `report` with the machine list given (for callers that read the catalogue themselves).
std::expected<Insights, usage::Error> report_with(const std::vector<machine::Machine>& catalogue, const Range& range,
                                                  const std::optional<std::string>& zone,
                                                  const std::filesystem::path& data_dir, bool cursor_fetch, int mode,
                                                  const std::vector<std::string>& exclude, bool raw,
                                                  const ProgressFn& progress);

}  // namespace insights::fleet
