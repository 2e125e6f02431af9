// `quillmore insights`: the insights report of this machine (or, with --fleet, merged over every
// enabled paired machine) as pretty JSON or a short summary. Paired machines run it with
// --json --raw to answer a fleet report.
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "core/insights/fleet.h"
#include "core/insights/insights.h"
#include "core/insights/report_json.h"
#include "core/paths.h"

namespace cli {

namespace {

// The summary: range, totals, days, counts, patterns, Cursor and timing.
void print_insights(const insights::Insights& d) {
  const auto& t = d.usage.totals;
  std::printf("%s \u2192 %s (%s)\n", d.since.c_str(), d.until.c_str(), d.timezone.c_str());
  std::printf("tokens %llu (in %llu out %llu cache w %llu r %llu) cost $%.2f requests %llu sessions %llu\n",
              static_cast<unsigned long long>(t.tokens.total), static_cast<unsigned long long>(t.tokens.input),
              static_cast<unsigned long long>(t.tokens.output), static_cast<unsigned long long>(t.tokens.cache_creation),
              static_cast<unsigned long long>(t.tokens.cache_read), t.cost, static_cast<unsigned long long>(t.requests),
              static_cast<unsigned long long>(t.sessions));
  for (const auto& b : d.usage.daily)
    std::printf("  %s %14llu $%9.2f\n", b.key.c_str(), static_cast<unsigned long long>(b.tokens.total), b.cost);
  std::printf("models %zu projects %zu blocks %zu burn %zu\n", d.usage.by_model.size(), d.usage.by_project.size(),
              d.blocks.size(), d.burn.size());
  const auto& p = d.patterns;
  std::printf(
      "patterns: sessions %llu excluded %llu active days %llu hours %.1f prompts %llu tool calls %u errors %u "
      "edits %u files %llu switches/day %.1f hyperfocus %zu waves %zu longest %llu\n",
      static_cast<unsigned long long>(p.sessions), static_cast<unsigned long long>(p.excluded_sessions),
      static_cast<unsigned long long>(p.active_days), p.active_hours, static_cast<unsigned long long>(p.prompts),
      p.tool_calls, p.tool_errors, p.edits, static_cast<unsigned long long>(p.files_touched), p.switches_per_day,
      p.hyperfocus_days.size(), p.waves.size(), static_cast<unsigned long long>(p.longest_streak));
  std::uint64_t edits = 0;
  for (const auto& e : d.cursor.edits) edits += e.edits;
  std::string month = "None";
  if (d.cursor.month_usd) {
    // The shortest form that reads back, with at least one decimal.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, *d.cursor.month_usd);
    std::string v(buf, r.ptr);
    if (v.find_first_of(".eEn") == std::string::npos) v += ".0";
    month = "Some(" + v + ")";
  }
  std::printf("cursor edits %llu month_usd %s\n", static_cast<unsigned long long>(edits), month.c_str());
  std::printf("cache hits %llu misses %llu in %llu ms\n", static_cast<unsigned long long>(d.timing.cache_hits),
              static_cast<unsigned long long>(d.timing.cache_misses), static_cast<unsigned long long>(d.timing.total_ms));
}

}  // namespace

Handler declare_insights(CLI::App& root) {
  struct Args {
    std::optional<std::uint32_t> days;
    bool all = false;
    std::optional<std::string> since, until, tz;
    bool raw = false;
    bool fleet = false;
  };
  auto args = std::make_shared<Args>();
  CLI::App* app = root.add_subcommand(
      "insights", "Insights fold (last N days, all time or a date range): aggregate numbers and timings only");
  CLI::Option* days = decimal_value(
      app->add_option("--days", args->days, "Last N days, today included (default 30)")->type_name("<DAYS>"),
      std::numeric_limits<std::uint32_t>::max());
  CLI::Option* all = app->add_flag("--all", args->all);
  CLI::Option* since =
      app->add_option("--since", args->since, "`YYYY-MM-DD`, inclusive (with --until)")->type_name("<SINCE>");
  CLI::Option* until = app->add_option("--until", args->until)->type_name("<UNTIL>");
  app->add_option("--tz", args->tz, "IANA timezone (default: system)")->type_name("<TZ>");
  app->add_flag("--raw", args->raw, "Include what machines merge (`patternsRaw`)");
  app->add_flag("--fleet", args->fleet, "Merge every enabled saved machine (asked now over SSH)");
  // One range per command line: the last days, all history, or a pair of days.
  days->excludes(all)->excludes(since);
  all->excludes(since);
  since->needs(until);
  until->needs(since);

  auto run = [args](const Globals& globals) -> Outcome {
    // The parser lets only one range through; should more arrive, --all wins, then --since with
    // --until, then --days.
    insights::Range range = args->all                   ? insights::Range::all()
                            : (args->since && args->until) ? insights::Range::custom(*args->since, *args->until)
                                                           : insights::Range::last(args->days.value_or(30));
    const auto data_dir = paths::data_dir();
    auto nothing = [](const insights::Progress&) {};
    auto report = args->fleet
                      ? insights::fleet::report(range, args->tz, data_dir, true, 2, {}, args->raw, nothing)
                      : insights::report_local(range, args->tz, data_dir, true, nothing, true);
    if (!report) return fail(report.error().message());
    if (!args->fleet && !args->raw) report->patterns_raw.reset();
    if (globals.json) {
      for (const std::string& piece : insights::pretty_pieces(*report)) std::fwrite(piece.data(), 1, piece.size(), stdout);
      std::fputc('\n', stdout);
    } else {
      print_insights(*report);
    }
    // The document is left to the process, which ends when the command returns (main leaves
    // with _Exit): freeing its thousands of texts one by one would only hold the exit up.
    static std::optional<insights::Insights> left;
    left = std::move(*report);
    return {};
  };
  return Handler{app, run, false};
}

}  // namespace cli
