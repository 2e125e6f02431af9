// The desktop's insights commands: the whole report with thinned progress events to every
// window, the Antigravity conversation titles, and the front end's activity record kept in
// `activity.json` of the data folder.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/host/command_table.h"
#include "core/insights/insights.h"

namespace commands::insights::command {

// The report mode of a `fleet` text, compared exactly: none (absent) and "off" 0, "cached" 1,
// "fresh" 2; any other text has none.
std::optional<int> fleet_mode(const std::optional<std::string>& fleet);

// Whether a progress report reaches the windows: the first (done 0) and the last (done = total)
// of a step always, between them every (total / 100)-th, so every one while total is below 200.
bool progress_passes(std::uint64_t done, std::uint64_t total);

// The report of the data folder in `mode` (see `fleet_mode`), raw pattern data left out, replied
// compactly; the usage reader's sentence when it fails. Passing progress goes to `emitter` as
// "insights-progress" {step, done, total}, from whichever thread the report calls back on.
app::Reply insights_report(const ::insights::Range& range, const std::optional<std::string>& tz, bool cursor, int mode,
                           const std::vector<std::string>& exclude, app::Emitter& emitter);

// The titles of the requested conversations that have one, from the databases under $HOME (a
// relative path when HOME is unset), as one JSON object.
app::Reply agy_titles(const std::vector<std::string>& ids);

// The stored activity record as a JSON text holding its compact JSON; "{}" when missing or invalid.
app::Reply activity_load();
// Validates and stores the record; null, or the validation or system error.
app::Reply activity_save(std::string_view json);

}  // namespace commands::insights::command

namespace commands::insights {

// This area's entries of the command table (desktop/commands/table.h); their argument structs
// and handlers are in insights.cpp.
struct Commands {
  static constexpr auto table = [] {
    using enum command_table::Type;
    using R = command_table::Runs;
    [[maybe_unused]] constexpr bool opt = true;
    return std::to_array<command_table::Entry>({
        {"insights_report", R::pool, {{"range", range}, {"tz", text, opt}, {"cursor", flag, opt}, {"fleet", text, opt}, {"exclude", texts, opt}}, "Insights"},
        {"activity_load", R::pool, {}, "string"},
        {"activity_save", R::pool, {{"json", text}}, "null"},
        {"agy_titles", R::pool, {{"ids", texts}}, "Record<string, string>"},
    });
  }();
  // The handlers, paired with `table` place by place.
  static std::span<const command_table::Handler> handlers();
};

}  // namespace commands::insights
