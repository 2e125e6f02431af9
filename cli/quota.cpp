// `quillmore quota`: the live limits of every account of this machine and this month's spend, or
// with --fleet the merged view of every enabled paired machine. Paired machines run
// `quota --json --sessions` over SSH and read the printed report back, so that JSON is a wire
// format between machines.
#include <cmath>
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/output.h"
#include "core/jsonio.h"
#include "core/machine/identity.h"
#include "core/machine/profiles.h"
#include "core/paths.h"
#include "core/quota/cache.h"
#include "core/quota/fleet/collect.h"
#include "core/quota/fleet/fleet_json.h"
#include "core/quota/model_json.h"
#include "core/quota/run.h"
#include "cli/quota_table.h"

namespace cli {

namespace {

using output::write_out;

}  // namespace

Handler declare_quota(CLI::App& root) {
  struct Args {
    bool refresh = false, sessions = false, fleet = false;
  };
  auto args = std::make_shared<Args>();
  CLI::App* app = root.add_subcommand(
      "quota", "Live limits per account and this month's spend (polls codex/Cursor per the rate rules)");
  app->add_flag("--refresh", args->refresh,
                "Fetch now (still at most once a minute and never inside a server backoff)");
  app->add_flag("--sessions", args->sessions,
                "Include this machine's own month of sessions (what `--fleet` merges)");
  app->add_flag("--fleet", args->fleet,
                "Every enabled saved machine too: one row per account, $ per machine and a fleet total");

  auto run = [args](const Globals& globals) -> Outcome {
    const std::filesystem::path home = paths::home();
    const auto data_dir = paths::data_dir();
    auto report = quota::run(quota::refs::current(), data_dir, home, quota::refresh_flag(args->refresh),
                             args->refresh);
    if (!report) return fail("quota cache: " + report.error().message());
    report->machine = quota::output::machine_of(machine::info());
    if (args->sessions || args->fleet) {
      quota::cache::Cache cache = quota::cache::load(data_dir);
      if (cache.monthly) {
        if (auto it = cache.monthly->sources.find("local"); it != cache.monthly->sources.end())
          report->usage = quota::output::Usage{cache.monthly->month, it->second};
      }
    }
    if (!args->fleet) {
      write_out(globals.json ? jsonio::pretty(jsonio::Json(*report)) + "\n" : quota_table::local(*report));
      return {};
    }
    auto machines = machine::profiles::list();
    auto fleet = quota::fleet::collect(std::move(*report), machines ? *machines : std::vector<machine::Machine>{},
                                       data_dir);
    write_out(globals.json ? jsonio::pretty(jsonio::Json(fleet)) + "\n" : quota_table::fleet(fleet));
    return {};
  };
  return Handler{app, run, false};
}

}  // namespace cli
