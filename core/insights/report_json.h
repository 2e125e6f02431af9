// The insights document as JSON: the pretty form printed by `insights --json` and exchanged
// between machines (camelCase keys, members in their fixed order, `patternsRaw` left out when
// absent), and the strict readers of the records a paired machine's reply carries.
#pragma once
#include <string>

#include "core/insights/fleet.h"
#include "core/insights/insights.h"
#include "core/insights/json.h"
#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/usage/report_json.h"

namespace insights {

namespace fold {

// Maps the records of the insights document to JSON, mostly by declaration: each binding pairs key
// names with member pointers, in the order the text is to have. A binding stands in the namespace
// of its record, because the call is made with a std::type_identity of the record and
// argument-dependent lookup searches the namespace of that template argument. Larger records are
// made of smaller ones, from buckets and sessions up to Insights, either nested under a key or
// flattened into the record around them. The functions declared at the end turn a document into a
// value or text and read the parts of a reply back.
inline auto json_binding(std::type_identity<Bucket>) {
  using namespace jsonio::record;
  // Flattening puts the token counts beside key and cost, with no "tokens" object around them. The
  // names the tokens' own binding uses are therefore taken in this record too, and a new member
  // here must not repeat one of them.
  return binding<Bucket>("a bucket", by_key,
      member("key", &Bucket::key),
      flattened(&Bucket::tokens),
      member("cost", &Bucket::cost),
      member("requests", &Bucket::requests),
      member("providers", &Bucket::providers));
}

// The return type is deduced, so the body has to be visible before the first use; that is why the
// bindings are defined in the header, and inline lets several source files include it.
inline auto json_binding(std::type_identity<Cell>) {
  using namespace jsonio::record;
  // Here tokens is a plain member under its own key, unlike in Bucket, Session, Totals and Block,
  // where the counts are flattened.
  return binding<Cell>("a heatmap cell", by_key,
      member("requests", &Cell::requests),
      member("tokens", &Cell::tokens));
}

inline auto json_binding(std::type_identity<Session>) {
  using namespace jsonio::record;
  // The unit is part of the key, as in startMs and durationMin. A reader on another machine has
  // only the key to go by, so a member whose unit changes needs a new key instead of a new meaning
  // for the old one.
  return binding<Session>("a session", by_key,
      member("provider", &Session::provider),
      member("id", &Session::id),
      member("title", &Session::title),
      member("project", &Session::project),
      member("startMs", &Session::start_ms),
      member("endMs", &Session::end_ms),
      member("durationMin", &Session::duration_min),
      flattened(&Session::tokens),
      member("cost", &Session::cost),
      member("requests", &Session::requests),
      member("models", &Session::models));
}

inline auto json_binding(std::type_identity<Totals>) {
  using namespace jsonio::record;
  // This "sessions" is a member of the totals and sits one level below the "sessions" of the view,
  // so the two do not clash: the totals are nested under "totals", not flattened.
  return binding<Totals>("the totals", by_key,
      flattened(&Totals::tokens),
      member("cost", &Totals::cost),
      member("requests", &Totals::requests),
      member("sessions", &Totals::sessions),
      member("unpricedModels", &Totals::unpriced_models));
}

// The nine members stand at the top level of the records that hold a view.
inline auto json_binding(std::type_identity<UsageView>) {
  using namespace jsonio::record;
  // Insights and Remote both flatten this view, so a member added or renamed here changes the top
  // level of the document and of the reply together, and its key must be free in both. The
  // separate reader read_view has to follow the same names.
  return binding<UsageView>("a usage view", by_key,
      member("totals", &UsageView::totals),
      member("daily", &UsageView::daily),
      member("weekly", &UsageView::weekly),
      member("monthly", &UsageView::monthly),
      member("byModel", &UsageView::by_model),
      member("byProject", &UsageView::by_project),
      member("byProvider", &UsageView::by_provider),
      member("heatmap", &UsageView::heatmap),
      member("sessions", &UsageView::sessions));
}

}  // namespace fold

namespace blocks {

// The transcript scanner has a private struct of the same name for one element of a message's
// content list; this one is the record in namespace blocks.
inline auto json_binding(std::type_identity<Block>) {
  using namespace jsonio::record;
  return binding<Block>("a block", by_key,
      member("provider", &Block::provider),
      member("startMs", &Block::start_ms),
      member("endMs", &Block::end_ms),
      member("lastMs", &Block::last_ms),
      flattened(&Block::tokens),
      member("cost", &Block::cost),
      member("requests", &Block::requests),
      member("models", &Block::models),
      member("active", &Block::active));
}

inline auto json_binding(std::type_identity<Burn>) {
  using namespace jsonio::record;
  // The provider is the one member that says whose figures these are; the record holds no start
  // time or other link to a particular block.
  return binding<Burn>("a burn rate", by_key,
      member("provider", &Burn::provider),
      member("tokensPerMinute", &Burn::tokens_per_minute),
      member("costPerHour", &Burn::cost_per_hour),
      member("remainingMinutes", &Burn::remaining_minutes),
      member("projectedTokens", &Burn::projected_tokens),
      member("projectedCost", &Burn::projected_cost));
}

}  // namespace blocks

namespace sources {

inline auto json_binding(std::type_identity<CursorEdits>) {
  using namespace jsonio::record;
  return binding<CursorEdits>("a day's edits", by_key,
      member("date", &CursorEdits::date),
      member("model", &CursorEdits::model),
      member("edits", &CursorEdits::edits));
}

// Costs that are not known (or not finite) are null.
inline auto json_binding(std::type_identity<Cursor>) {
  using namespace jsonio::record;
  // The optional mark alone keeps the key in the text, for example "monthUsd":null beside
  // "cycleUsd":12.5. Leaving the key out altogether takes omitted_when_empty as well, as
  // patternsRaw in Insights shows.
  return binding<Cursor>("the cursor figures", by_key,
      member("monthUsd", &Cursor::month_usd, optional),
      member("cycleUsd", &Cursor::cycle_usd, optional),
      member("edits", &Cursor::edits));
}

}  // namespace sources

namespace patterns {

inline auto json_binding(std::type_identity<SessionPattern>) {
  using namespace jsonio::record;
  return binding<SessionPattern>("a session row", by_key,
      member("provider", &SessionPattern::provider),
      member("id", &SessionPattern::id),
      member("project", &SessionPattern::project),
      member("startMs", &SessionPattern::start_ms),
      member("endMs", &SessionPattern::end_ms),
      member("activeHours", &SessionPattern::active_hours),
      member("prompts", &SessionPattern::prompts),
      member("interrupts", &SessionPattern::interrupts),
      member("toolCalls", &SessionPattern::tool_calls),
      member("toolErrors", &SessionPattern::tool_errors),
      member("edits", &SessionPattern::edits),
      member("filesTouched", &SessionPattern::files_touched));
}

inline auto json_binding(std::type_identity<RawSession>) {
  using namespace jsonio::record;
  // The row is nested, not flattened, so the session's figures stay together as
  // {"row":{...},"promptMs":...} and the prompt times lie beside them.
  return binding<RawSession>("a raw session", by_key,
      member("row", &RawSession::row),
      member("promptMs", &RawSession::prompt_ms));
}

inline auto json_binding(std::type_identity<PatternsRaw>) {
  using namespace jsonio::record;
  // All three keys also occur in Patterns. They stay apart only because the document holds the two
  // records under "patternsRaw" and "patterns"; flattening either would make keys collide, and
  // "sessions" would also meet the view's own.
  return binding<PatternsRaw>("the raw patterns", by_key,
      member("excludedSessions", &PatternsRaw::excluded_sessions),
      member("filesTouched", &PatternsRaw::files_touched),
      member("sessions", &PatternsRaw::sessions));
}

inline auto json_binding(std::type_identity<Wave>) {
  using namespace jsonio::record;
  return binding<Wave>("a wave", by_key,
      member("start", &Wave::start),
      member("end", &Wave::end),
      member("days", &Wave::days),
      member("activeHours", &Wave::active_hours),
      member("prompts", &Wave::prompts));
}

inline auto json_binding(std::type_identity<DayPattern>) {
  using namespace jsonio::record;
  return binding<DayPattern>("a day", by_key,
      member("date", &DayPattern::date),
      member("activeHours", &DayPattern::active_hours),
      member("stretches", &DayPattern::stretches),
      member("prompts", &DayPattern::prompts),
      member("sessions", &DayPattern::sessions),
      member("projects", &DayPattern::projects),
      member("switches", &DayPattern::switches),
      member("firstMs", &DayPattern::first_ms),
      member("lastMs", &DayPattern::last_ms));
}

inline auto json_binding(std::type_identity<Project>) {
  using namespace jsonio::record;
  return binding<Project>("a project", by_key,
      member("project", &Project::project),
      member("sessions", &Project::sessions),
      member("activeDays", &Project::active_days),
      member("hours", &Project::hours),
      member("firstDay", &Project::first_day),
      member("lastDay", &Project::last_day),
      member("daysSinceLast", &Project::days_since_last),
      member("dormant", &Project::dormant));
}

inline auto json_binding(std::type_identity<Patterns>) {
  using namespace jsonio::record;
  // The key "sessions" is already taken here, so the per-session rows go under "sessionRows". In
  // the same way "hours" is a separate member from "activeHours".
  return binding<Patterns>("the patterns", by_key,
      member("sessions", &Patterns::sessions),
      member("excludedSessions", &Patterns::excluded_sessions),
      member("activeDays", &Patterns::active_days),
      member("activeHours", &Patterns::active_hours),
      member("prompts", &Patterns::prompts),
      member("interrupts", &Patterns::interrupts),
      member("toolCalls", &Patterns::tool_calls),
      member("toolErrors", &Patterns::tool_errors),
      member("edits", &Patterns::edits),
      member("filesTouched", &Patterns::files_touched),
      member("switchesPerDay", &Patterns::switches_per_day),
      member("hyperfocusDays", &Patterns::hyperfocus_days),
      member("waves", &Patterns::waves),
      member("longestStreak", &Patterns::longest_streak),
      member("hours", &Patterns::hours),
      member("weekdays", &Patterns::weekdays),
      member("days", &Patterns::days),
      member("projects", &Patterns::projects),
      member("sessionRows", &Patterns::session_rows));
}

}  // namespace patterns

namespace fleet {

// A status is its text: "ok", "offline", ...
jsonio::Json json_write(const Status& status);
// Inside this namespace a plain Status is the machine's state, so the result of the read must be
// written out as jsonio::record::Status. This function and json_write are a pair: a state added to
// one needs the same text in the other, or a written document could not be read back.
jsonio::record::Status read_json(const jsonio::Json& value, Status& status, const jsonio::record::Where& at);

inline auto json_binding(std::type_identity<InsightsMachine>) {
  using namespace jsonio::record;
  // The status goes through the json_write and read_json pair above and appears as one string,
  // while seenAt is marked optional because a machine may have no such time.
  return binding<InsightsMachine>("a machine", by_key,
      member("key", &InsightsMachine::key),
      member("label", &InsightsMachine::label),
      member("local", &InsightsMachine::local),
      member("status", &InsightsMachine::status),
      member("included", &InsightsMachine::included),
      member("seenAt", &InsightsMachine::seen_at, optional),
      member("sessions", &InsightsMachine::sessions),
      member("totalTokens", &InsightsMachine::total_tokens));
}

// The part of a reply the fleet report keeps, with the view's members at its top level.
inline auto json_binding(std::type_identity<Remote>) {
  using namespace jsonio::record;
  // Every key here, the flattened view's included, is also a key of Insights, so a reply can be
  // taken from a full document; renaming one means changing both bindings. The order differs, with
  // machineId first here and near the end there, and patternsRaw lacks the optional and
  // omitted_when_empty marks it has in Insights.
  return binding<Remote>("a reply", by_key,
      member("machineId", &Remote::machine_id, optional),
      member("since", &Remote::since),
      member("timezone", &Remote::timezone),
      flattened(&Remote::usage),
      member("cursor", &Remote::cursor),
      member("activity", &Remote::activity),
      member("patternsRaw", &Remote::patterns_raw));
}

}  // namespace fleet

// {"kind":"all"}, {"kind":"days","days":N} or {"kind":"custom","since":…,"until":…}.
jsonio::Json json_write(const Range& range);
// A range is read by hand because its members depend on "kind", which a fixed member list does not
// express: seven days are {"kind":"days","days":7}, with no since or until. A new kind has to be
// handled here and in json_write alike.
jsonio::record::Status read_json(const jsonio::Json& value, Range& range, const jsonio::record::Where& at);

inline auto json_binding(std::type_identity<Timing>) {
  using namespace jsonio::record;
  return binding<Timing>("the timing", by_key,
      member("totalMs", &Timing::total_ms),
      member("cacheHits", &Timing::cache_hits),
      member("cacheMisses", &Timing::cache_misses));
}

inline auto json_binding(std::type_identity<Insights>) {
  using namespace jsonio::record;
  // The nine view members come out between "timezone" and "blocks", at the same level as the rest,
  // so no other member may be called "totals", "daily", "sessions" and so on. Moving a line moves
  // the member in the printed text. The last two differ when empty: machineId is still written, as
  // null, while patternsRaw disappears.
  return binding<Insights>("an insights document", by_key,
      member("generatedAtMs", &Insights::generated_at_ms),
      member("range", &Insights::range),
      member("rangeDays", &Insights::range_days),
      member("since", &Insights::since),
      member("until", &Insights::until),
      member("timezone", &Insights::timezone),
      flattened(&Insights::usage),
      member("blocks", &Insights::blocks),
      member("burn", &Insights::burn),
      member("cursor", &Insights::cursor),
      member("cursorPending", &Insights::cursor_pending),
      member("patterns", &Insights::patterns),
      member("timing", &Insights::timing),
      member("machines", &Insights::machines),
      member("fleetPending", &Insights::fleet_pending),
      member("activity", &Insights::activity),
      member("machineId", &Insights::machine_id, optional),
      member("patternsRaw", &Insights::patterns_raw, optional | omitted_when_empty));
}

// The document with its members in their fixed order; `to_pretty` is its pretty text without a
// final line feed.
jsonio::Json to_json(const Insights& doc);
// Takes the document as const and returns one string, so it suits a document that others are
// reading at the same time. pretty_pieces needs it to itself, since the long lists are missing
// from it while the call runs.
std::string to_pretty(const Insights& doc);
// The same text in pieces, to be written one after the other, made on several workers: the long
// lists (days, sessions, blocks, day patterns, session rows, raw sessions) are taken out of the
// document while the rest is written, and written apart in runs of elements. The document is
// as it was when this returns.
std::vector<std::string> pretty_pieces(Insights& doc);

// This and the four overloads below give one part of the document as a value of its own, chosen by
// argument type.
jsonio::Json to_json(const Range& r);
jsonio::Json to_json(const fold::UsageView& v);  // the nine members as one object
jsonio::Json to_json(const sources::Cursor& c);
jsonio::Json to_json(const activity::Map& a);
jsonio::Json to_json(const patterns::PatternsRaw& p);

// Readers over a reply's members; `missing` receives the name of the first member that failed.
bool read_view(json::element doc, fold::UsageView& v, std::string& missing);
// The view's members lie at the top level, so read_view is given the whole reply; this reader and
// the two below are given the value of their own member. Look at `missing` only after a false
// result.
bool read_cursor(json::element e, sources::Cursor& c, std::string& missing);
// An activity object of number arrays; its entries that are not valid ones
// (`activity::valid_entry`) are skipped.
bool read_activity(json::element e, activity::Map& a);
// Reports a failed member through `missing`, as the view and cursor readers do. read_activity has
// no such parameter, because it passes over bad entries instead of naming them.
bool read_patterns_raw(json::element e, patterns::PatternsRaw& p, std::string& missing);

}  // namespace insights
