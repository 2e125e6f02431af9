// `quillmore usage`: the token usage and cost of the local Claude Code and Codex logs, per day
// and per session, as a table or as pretty JSON.
#include <array>
#include <cstdio>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include "core/agents/table.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "core/insights/usage_report.h"
#include "core/usage/report.h"

namespace cli {

namespace {

// The source of each agent whose logs a usage report reads.
constexpr auto SOURCES = std::to_array<agents::For<std::optional<usage::Source>>>({
    {agents::Id::claude, usage::Source::Claude},
    {agents::Id::codex, usage::Source::Codex},
    {agents::Id::cursor, std::nullopt},
    {agents::Id::antigravity, std::nullopt},
});
static_assert(agents::in_order(SOURCES));

constexpr bool sources_are_the_usage_readers() {
  for (std::size_t i = 0; i < agents::count; ++i)
    if (SOURCES[i].part.has_value() != agents::all[i].usage_reader) return false;
  return true;
}
static_assert(sources_are_the_usage_readers());

// "all", then the agents with a usage reader.
std::vector<std::string> source_names() {
  std::vector<std::string> names = {"all"};
  for (const auto& [id, source] : SOURCES)
    if (source) names.emplace_back(agents::of(id).wire);
  return names;
}

// The source named by a checked `--provider`.
usage::Source source_of(std::string_view name) {
  auto agent = agents::find(name);
  auto source = agent ? SOURCES[agents::index(*agent)].part : std::nullopt;
  return source.value_or(usage::Source::All);
}

}  // namespace

Handler declare_usage(CLI::App& root) {
  struct Args {
    std::optional<std::string> since, until, timezone;
    std::string mode = "auto";
    std::string provider = "all";
  };
  auto args = std::make_shared<Args>();
  CLI::App* app = root.add_subcommand(
      "usage", "Claude Code and Codex token usage and cost per session and per day (local logs only)");
  app->add_option("--since", args->since, "First day, YYYYMMDD (inclusive)")->type_name("<SINCE>");
  app->add_option("--until", args->until, "Last day, YYYYMMDD (inclusive)")->type_name("<UNTIL>");
  app->add_option("--timezone", args->timezone, "IANA timezone for day bounds (default: system)")
      ->type_name("<TIMEZONE>");
  app->add_option("--mode", args->mode,
                  "auto: costUSD else tokens \u00b7 calculate: tokens \u00b7 display: costUSD only")
      ->type_name("<MODE>")
      ->check(CLI::IsMember({"auto", "calculate", "display"}))
      ->capture_default_str();
  app->add_option("--provider", args->provider, "Which agent's logs to read")
      ->type_name("<PROVIDER>")
      ->check(CLI::IsMember(source_names()))
      ->capture_default_str();

  auto run = [args](const Globals& globals) -> Outcome {
    usage::Options options;
    options.since = args->since;
    options.until = args->until;
    options.timezone = args->timezone;
    options.mode = args->mode == "calculate" ? usage::cost::Mode::Calculate
                   : args->mode == "display" ? usage::cost::Mode::Display
                                             : usage::cost::Mode::Auto;
    options.source = source_of(args->provider);
    options.remember = false;  // one report: the process ends after it
    std::expected<usage::report::Report, usage::Error> report = insights::usage_report(options);
    if (!report) return fail(report.error().message());
    if (globals.json) {
      usage::report::write_json(*report, stdout);
    } else {
      output::print_usage(*report);
    }
    // The process ends after the command (without teardown): the rows are left to it, which
    // spares freeing thousands of texts one by one.
    static std::optional<usage::report::Report> done;
    done = std::move(*report);
    return {};
  };
  return Handler{app, run, false};
}

}  // namespace cli
