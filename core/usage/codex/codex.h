// Codex homes, session files and usage items. Codex keeps its state in a home folder and
// writes every conversation to a session log below "sessions" (or "archived_sessions"). The
// item pipeline selects the logs that can hold usage of the selected days, drops the history
// that forked and sub-agent sessions replay from their parents, removes events present in two
// logs and prices the rest.
#pragma once
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/usage/report.h"
#include "core/usage/usage.h"

namespace usage::codex {

namespace parse {
struct Parsed;
}

// One session-log file and the folder it was collected under.
struct File {
  std::filesystem::path path;
  std::filesystem::path root;
  bool operator==(const File&) const = default;
};

// CODEX_HOME as a comma list when set (possibly empty), else ~/.codex.
std::vector<std::filesystem::path> homes();

// Every log below each home's "sessions" and "archived_sessions" folders (the home itself when
// it has neither), sorted per folder; one relative path of a home is listed once. With
// `listings`, the folders are walked through their kept listings (`paths::collect_jsonl`).
std::vector<File> files(const std::vector<std::filesystem::path>& homes, listing::Cache* listings = nullptr);

// The (session, project) of a log: its path below the root without extension, and the working
// folder (or the session's folder part).
std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const std::string>> ids(
    const File& file, const std::optional<std::string>& cwd);

// The latest instant a log holds usage of, when a caller knows it for the file as it is now
// (none when unknown); called from several threads.
using LatestFn = std::function<std::optional<std::int64_t>(const std::filesystem::path&)>;

// False only when the log's folder date shows it cannot hold usage within the bounds: a log of
// a day before the since day counts when it was modified since, or, when `latest` knows it,
// holds usage of an instant since.
bool may_overlap(const File& file, const Bounds& bounds, const LatestFn& latest = {});
// The same with the log's modification time (none when unknown) from a caller that has it.
bool may_overlap(const File& file, const Bounds& bounds, std::optional<std::int64_t> modified_ms,
                 const LatestFn& latest);

// Whether a home's "config.toml" sets service_tier to "priority" or "fast".
bool config_fast(const std::vector<std::filesystem::path>& homes);

// Gives the parse of the file at a position of the file list; called from several threads.
using ParseFn =
    std::function<std::shared_ptr<const parse::Parsed>(std::size_t, const std::filesystem::path&)>;

// Told once, before the first parse, how many logs `ParseFn` will be asked for: the logs of the
// selected days and the parents their forks replay, each once.
using TotalFn = std::function<void(std::size_t)>;

// The priced items of the selected days with a caller's parse function; `total` (may be empty)
// hears the number of parses first; `latest` (may be empty) helps `may_overlap` select.
std::expected<std::vector<report::Item>, Error> items_with(
    const std::vector<std::filesystem::path>& homes, const Options& options, const TotalFn& total,
    const ParseFn& parse, const LatestFn& latest = {});

// The usage events of the selected days, each (instant, model, counters) once, with what
// pricing them needs; `each` prices them one at a time, so that a report adds them as they come
// instead of holding a list of items.
class Events {
 public:
  struct Data;
  explicit Events(std::unique_ptr<Data> data);
  Events(Events&&) noexcept;
  Events& operator=(Events&&) noexcept;
  ~Events();

  // Hands every priced item to `sink`, in order. The item is refilled for the next call: a sink
  // copies what it keeps. The item's texts live at least as long as this value.
  void each(const std::function<void(const report::Item&)>& sink) const;
  // The items `each` hands out.
  std::vector<report::Item> items() const;
  // The number of kept events, at least the number of items.
  std::size_t size() const;

 private:
  std::unique_ptr<Data> data_;
};

// The events of the selected days, parsing through the process-wide memo and trimming it to
// the logs this run read.
std::expected<Events, Error> events(const std::vector<std::filesystem::path>& homes, const Options& options);
// The logs `events` starts from (`files`, with the options' listings for a report from a since
// day), and `events` over logs listed so, for a caller that walks the homes beside other work.
std::vector<File> logs_of(const std::vector<std::filesystem::path>& homes, const Options& options);
std::expected<Events, Error> events(const std::vector<std::filesystem::path>& homes, const Options& options,
                                    std::vector<File> found);

// The priced items of `events`.
std::expected<std::vector<report::Item>, Error> items(
    const std::vector<std::filesystem::path>& homes, const Options& options);

}  // namespace usage::codex
