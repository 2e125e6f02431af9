/*
 * Turns requests for the usage report, conversation titles and the stored activity record into
 * calls to the insights core, and their results into compact JSON. A report request has its
 * `fleet` text checked first, then runs while its callback sends thinned progress events through
 * the caller's emitter. Nothing is kept between calls: the data and home folders are looked up
 * each time.
 */
#include "desktop/commands/insights.h"

#include <cstdlib>

#include "desktop/host/command_kit.h"
#include "core/insights/activity.h"
#include "core/insights/antigravity.h"
#include "core/insights/fleet.h"
#include "core/insights/report_json.h"
#include "core/jsonio.h"
#include "core/paths.h"

namespace commands::insights::command {

// The optional tells "no such mode" apart from mode 0, so test whether it holds a value, not the
// number: "off" gives a filled optional with 0 in it.
std::optional<int> fleet_mode(const std::optional<std::string>& fleet) {
  if (!fleet || *fleet == "off") return 0;
  if (*fleet == "cached") return 1;
  if (*fleet == "fresh") return 2;
  return std::nullopt;
}

bool progress_passes(std::uint64_t done, std::uint64_t total) {
  // A total of 1000 gives a stride of 10, so 0, 10, 20 and so on to 1000 pass, 101 events. A total
  // of 50 gives 0, which the next line lifts to 1; without that the modulo below would divide by
  // zero.
  std::uint64_t stride = total / 100;
  if (stride < 2) stride = 1;
  return done == 0 || done == total || done % stride == 0;
}

app::Reply insights_report(const ::insights::Range& range, const std::optional<std::string>& tz, bool cursor, int mode,
                           const std::vector<std::string>& exclude, app::Emitter& emitter) {
  // Called from the report's workers at once: nothing shared is written here, and each passing
  // report is emitted on its own.
  auto progress = [&emitter](const ::insights::Progress& p) {
    if (!progress_passes(p.done, p.total)) return;
    try {
      jsonio::Json payload = jsonio::Json::object();
      payload["step"] = p.step;
      payload["done"] = p.done;
      payload["total"] = p.total;
      emitter.emit("insights-progress", jsonio::compact(payload), app::Target::all());
    } catch (...) {
      // A lost progress event never stops the report.
    }
  };
  // `progress` holds `emitter` by reference, so it must not be called after this function has
  // returned.
  auto report = ::insights::fleet::report(range, tz, paths::data_dir(), cursor, mode, exclude, false, progress);
  // A Claude folder named in the environment that holds no projects is not found; the rest is
  // the range or zone asked for.
  if (!report)
    return app::fail(report.error().message(), report.error().kind == ::usage::Error::Kind::NoClaudeDir
                                                   ? fault::Kind::not_found
                                                   : fault::Kind::invalid_input);
  return jsonio::compact(::insights::to_json(*report));
}

app::Reply agy_titles(const std::vector<std::string>& ids) {
  // Ids without a title are simply absent from the object; when none has one the reply is "{}".
  jsonio::Json out = jsonio::Json::object();
  for (const auto& [id, title] : ::insights::antigravity::titles(paths::home(), ids)) out[id] = title;
  return jsonio::compact(out);
}

app::Reply activity_load() {
  // Encoded twice on purpose of the reply type, which is a string: the record {"a":1} leaves as
  // "{\"a\":1}", and the receiver parses the text it gets once more.
  return jsonio::string_literal(jsonio::compact(::insights::to_json(::insights::activity::load(paths::data_dir()))));
}

app::Reply activity_save(std::string_view json) {
  // The text is handed over as it came; a failed save passes its error on unchanged.
  auto saved = ::insights::activity::save(paths::data_dir(), json);
  if (!saved) return std::unexpected(saved.error());
  return std::string("null");
}

}  // namespace commands::insights::command

// ---- this area's commands: argument structs and handlers ----

namespace commands::insights::calls {
namespace {

using command_kit::Ctx;
using command_kit::Reply;
using command_kit::Ids;
using command_kit::on;

// The optional fields match the arguments marked `opt` in the table; their defaults are filled in
// by the handler.
struct InsightsReport {
  ::insights::Range range;
  std::optional<std::string> tz;
  std::optional<bool> cursor;
  std::optional<std::string> fleet;
  std::optional<std::vector<std::string>> exclude;
};
Reply insights_report(Ctx& c, const InsightsReport& a) {
  // An unknown text has no mode and would run as 0 here; `insights_report_check` is what refuses
  // it.
  auto mode = command::fleet_mode(a.fleet);
  return command::insights_report(a.range, a.tz, a.cursor.value_or(false), mode.value_or(0),
                                  a.exclude.value_or(std::vector<std::string>{}), c.handle.emitter);
}
// An empty result lets the command go on; a filled one is the reply that refuses it.
std::optional<Reply> insights_report_check(Ctx&, const InsightsReport& a) {
  if (command::fleet_mode(a.fleet)) return std::nullopt;
  return Reply(app::fail("fleet must be off, cached or fresh", "invalid_input"));
}
struct TextJson {
  std::string json;
};
Reply agy_titles(Ctx&, const Ids& a) { return command::agy_titles(a.ids); }
Reply activity_load(Ctx&) { return command::activity_load(); }
Reply activity_save(Ctx&, const TextJson& a) { return command::activity_save(a.json); }

// Each command's handler, in the order of the area's table entries.
constexpr command_table::Handler handlers[] = {
    on<"insights_report", insights_report, insights_report_check>(),
    on<"activity_load", activity_load>(),
    on<"activity_save", activity_save>(),
    on<"agy_titles", agy_titles>(),
};
// The order counts as well as the set: both lists have to be changed alike or the build stops.
static_assert(command_table::pairs(handlers, Commands::table),
              "each table entry of this area needs exactly one handler here, at the same place");

}  // namespace
}  // namespace commands::insights::calls

std::span<const command_table::Handler> commands::insights::Commands::handlers() { return calls::handlers; }
