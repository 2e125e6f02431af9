/*
 * Runs the quota collection and turns its report into compact JSON, for this computer alone or
 * merged with its fleet. The functions in `command` do the work and take plain values; those in
 * `calls` unpack the argument structs and hand over to them. The handler array at the end ties the
 * latter to the command table by position.
 */
#include "desktop/commands/quota.h"

#include "desktop/host/command_kit.h"
#include "core/jsonio.h"
#include "core/machine/identity.h"
#include "core/machine/profiles.h"
#include "core/paths.h"
#include "core/quota/cache.h"
#include "core/quota/fleet/collect.h"
#include "core/quota/fleet/fleet_json.h"
#include "core/quota/model_json.h"
#include "core/quota/run.h"

namespace commands::quota::command {

namespace {

// A failed run is passed on as a failure, wrapped with the quota cache text; only a report becomes
// JSON.
app::Reply reply(const std::expected<::quota::output::QuotaReport, fault::Error>& report) {
  if (!report) return std::unexpected(report.error().wrapped("quota cache: "));
  return jsonio::compact(jsonio::Json(*report));
}

}  // namespace

app::Reply quota_get(bool refresh) { return reply(::quota::collect(refresh)); }

app::Reply quota_fleet(bool refresh) {
  auto report = ::quota::collect(refresh);
  if (!report) return std::unexpected(report.error().wrapped("quota cache: "));
  auto data_dir = paths::data_dir();
  // Identity and usage must be filled in before the merge below, which takes the report by move.
  report->machine = ::quota::output::machine_of(machine::info());
  ::quota::cache::Cache cached = ::quota::cache::load(data_dir);
  if (cached.monthly) {
    // Without a cached month, or without a `local` source in it, the report keeps the usage it was
    // collected with.
    if (auto it = cached.monthly->sources.find("local"); it != cached.monthly->sources.end())
      report->usage = ::quota::output::Usage{cached.monthly->month, it->second};
  }
  // A catalogue that cannot be listed counts as empty: the merge then gets this computer's report
  // and no machines, and the command does not fail.
  auto machines = machine::profiles::list();
  auto view =
      ::quota::fleet::collect(std::move(*report), machines ? *machines : std::vector<machine::Machine>{}, data_dir);
  return jsonio::compact(jsonio::Json(view));
}

app::Reply usage_refresh(const std::optional<std::string>& provider, const std::optional<std::string>& account) {
  return reply(::quota::refresh(provider, account));
}

}  // namespace commands::quota::command

// ---- this area's commands: argument structs and handlers ----

namespace commands::quota::calls {
namespace {

using command_kit::Ctx;
using command_kit::Reply;
using command_kit::on;

struct Refresh {
  bool refresh;
};
struct UsageRefresh {
  std::optional<std::string> provider, account;
};

Reply quota_get(Ctx&, const Refresh& a) { return command::quota_get(a.refresh); }
Reply quota_fleet(Ctx&, const Refresh& a) { return command::quota_fleet(a.refresh); }
Reply usage_refresh(Ctx&, const UsageRefresh& a) { return command::usage_refresh(a.provider, a.account); }

// Each command's handler, in the order of the area's table entries.
constexpr command_table::Handler handlers[] = {
    on<"quota_get", quota_get>(),
    on<"quota_fleet", quota_fleet>(),
    on<"usage_refresh", usage_refresh>(),
};
static_assert(command_table::pairs(handlers, Commands::table),
              "each table entry of this area needs exactly one handler here, at the same place");

}  // namespace
}  // namespace commands::quota::calls

// The span points at a constexpr array of static storage, so it stays valid for the whole run.
std::span<const command_table::Handler> commands::quota::Commands::handlers() { return calls::handlers; }
