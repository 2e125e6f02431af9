/*
 * Checks how Codex session logs turn into token usage, from a single JSON line up to priced items.
 * Small builders write log lines, and tests join them into files in temporary folders that are
 * read by the parser, the memo, the replay filter and the item builder. Parsing carries a current
 * model, a tier and the last cumulative total from line to line, so the order in which lines are
 * joined is part of each case. Several tests read the same input by two routes and require equal
 * results. The memo of parsed logs outlives a single test, which matters where its size is
 * checked.
 */
#include "core/usage/codex/codex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <mutex>

#include "core/fsutil/fd.h"
#include "tests/support/tempdir.h"
#include "core/usage/scan.h"
#include "core/usage/codex/parse.h"
#include "core/usage/codex/parse_json.h"
#include "core/usage/codex/replay.h"
#include "core/usage/memo.h"
#include "core/usage/pricing.h"

namespace usage::codex {
namespace {

namespace fs = std::filesystem;
using parse::Parsed;
using parse::Raw;
using parse::Tier;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Splits the instant into whole days and a remainder, then writes UTC text with milliseconds. T
// gives 20324 days and 6,400,000 ms, so 2025-08-24T01:46:40.000Z. Instants before 1970 would leave
// a negative remainder, so callers pass later ones.
std::string iso(std::int64_t ms) {
  std::int64_t days = ms / 86'400'000, rest = ms % 86'400'000;
  Day d = civil_from_days(days);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%sT%02lld:%02lld:%02lld.%03lldZ", day_key(d).c_str(),
                static_cast<long long>(rest / 3'600'000), static_cast<long long>(rest / 60'000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return buf;
}

// The creation counter is not written, so a Raw that holds one does not come back whole from a log
// built with this.
std::string usage_json(const Raw& r) {
  return "{\"input_tokens\":" + std::to_string(r.input) + ",\"cached_input_tokens\":" +
         std::to_string(r.cached) + ",\"output_tokens\":" + std::to_string(r.output) +
         ",\"reasoning_output_tokens\":" + std::to_string(r.reasoning) + ",\"total_tokens\":" +
         std::to_string(r.total) + "}";
}

// Builds one token_count line, with its line feed. Either usage may be absent, which is how tests
// tell cumulative logs from per-report ones. The extra text lands inside the payload right after
// its type, so it must bring its own leading comma.
std::string report(std::int64_t ms, std::optional<Raw> total, std::optional<Raw> last,
                   std::string_view extra = "") {
  std::string info;
  if (total) info += "\"total_token_usage\":" + usage_json(*total);
  // The comma is needed only when a total was written before it.
  if (last) info += std::string(info.empty() ? "" : ",") + "\"last_token_usage\":" + usage_json(*last);
  return "{\"timestamp\":\"" + iso(ms) + "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\"" +
         std::string(extra) + ",\"info\":{" + info + "}}}\n";
}

// Builds a log's first line. An empty parent or cwd leaves its key out altogether, so the log
// reads as one that was not forked or names no folder.
std::string meta(std::int64_t ms, std::string_view id, std::string_view parent = "",
                 std::string_view cwd = "") {
  std::string payload = "{\"id\":\"" + std::string(id) + "\"";
  if (!parent.empty()) payload += ",\"forked_from_id\":\"" + std::string(parent) + "\"";
  if (!cwd.empty()) payload += ",\"cwd\":\"" + std::string(cwd) + "\"";
  // The payload text is still open here: the first brace closes it and the second closes the
  // record.
  return "{\"timestamp\":\"" + iso(ms) + "\",\"type\":\"session_meta\",\"payload\":" + payload + "}}\n";
}

// The line has no timestamp, and the reader still takes the model from it.
std::string turn(std::string_view model) {
  return "{\"type\":\"turn_context\",\"payload\":{\"model\":\"" + std::string(model) + "\"}}\n";
}

std::string tier_line(std::int64_t ms, std::string_view tier) {
  return "{\"timestamp\":\"" + iso(ms) + "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"thread_settings_applied\",\"thread_settings\":{\"service_tier\":\"" +
         std::string(tier) + "\"}}}\n";
}

// Cached tokens are part of the input, so the total is input plus output alone. The two zeros are
// the creation and reasoning counters.
Raw raw(std::uint64_t in, std::uint64_t cached, std::uint64_t out) {
  return Raw{in, cached, 0, out, 0, in + out};
}

constexpr std::int64_t T = 1'756'000'000'000;  // 2025-08-24

// Goes through a real file, so the file reader is exercised as well as the line parser. The result
// is complete before the folder is removed on return.
Parsed parse_text(const std::string& text) {
  TempDir d;
  write_file(d / "log.jsonl", text);
  return parse::read(d / "log.jsonl");
}

TEST(CodexParse, DeltasFromTotalsAndRepeats) {
  // Only cumulative totals: the first counts whole, later ones the difference, floored at 0.
  Parsed p = parse_text(report(T, raw(100, 10, 5), std::nullopt) + report(T + 5000, raw(150, 5, 9), std::nullopt) +
                        report(T + 9000, raw(150, 5, 9), raw(7, 0, 7)));
  // The third report repeats the total of the second, so it makes no event, even though its last
  // usage says 7 in and 7 out.
  ASSERT_EQ(p.events.size(), 2u);
  EXPECT_EQ(p.events[0].usage, raw(100, 10, 5));
  // Input 150 - 100 = 50, output 9 - 5 = 4 and total 159 - 105 = 54. Cached fell from 10 to 5,
  // which gives 0 instead of wrapping around.
  EXPECT_EQ(p.events[1].usage, (Raw{50, 0, 0, 4, 0, 54}));
  EXPECT_EQ(p.events[0].model, "gpt-5");
  // No turn names a model in this log, so gpt-5 is assumed and the event is marked as guessed.
  EXPECT_TRUE(p.events[0].guessed);
  EXPECT_FALSE(p.burst_start);

  // last without total counts every time.
  Parsed q = parse_text(report(T, std::nullopt, raw(10, 0, 1)) + report(T + 500, std::nullopt, raw(10, 0, 1)));
  ASSERT_EQ(q.events.size(), 2u);
  // Two events 500 ms apart open a burst that starts at the first one. The 5 second gap in the log
  // above leaves it unset.
  EXPECT_EQ(q.burst_start, T);

  // A delta with only a non-zero total makes no event.
  Parsed r = parse_text(report(T, std::nullopt, Raw{0, 0, 0, 0, 0, 9}));
  EXPECT_TRUE(r.events.empty());
}

TEST(CodexParse, ModelsTiersAndTimestamps) {
  // A turn or tier applies to the reports on later lines, whatever the instants say: the flex line
  // is stamped before the second report but follows it, so only the third report is affected.
  Parsed p = parse_text(report(T, raw(1, 0, 1), std::nullopt) + turn("gpt-5.1-codex") +
                        tier_line(T + 1, "priority") + report(T + 2000, raw(2, 0, 2), std::nullopt) +
                        tier_line(T + 3, "flex") + report(T + 4000, raw(3, 0, 3), std::nullopt) +
                        "{\"timestamp\":\"2025-08-24T00:00:00\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":{\"last_token_usage\":{\"input_tokens\":5}}}}\n" +
                        "not json token_count\n");
  // The last two lines add nothing: one has a timestamp without a zone, and the other is not JSON
  // although it contains the words token_count.
  ASSERT_EQ(p.events.size(), 3u);
  EXPECT_TRUE(p.events[0].guessed);
  EXPECT_EQ(p.events[1].model, "gpt-5.1-codex");
  EXPECT_FALSE(p.events[1].guessed);
  EXPECT_EQ(p.events[1].tier, Tier::Fast);
  // The flex setting clears the earlier Fast tier instead of leaving it in force.
  EXPECT_EQ(p.events[2].tier, std::nullopt);

  // This model name is resolved by the date of the report. A fresh state for each call keeps one
  // answer from influencing the next.
  auto when = [](std::int64_t ms) {
    parse::State s;
    s.model = "codex-auto-review";
    return s.resolve(std::nullopt, ms);
  };
  const std::int64_t day = 86'400'000;
  // The change falls exactly at midnight UTC: 5 March 2026 gives one model and the day before
  // gives another.
  EXPECT_EQ(when(days_from_civil(Day{2026, 3, 5}) * day), "gpt-5.4");
  EXPECT_EQ(when(days_from_civil(Day{2026, 3, 4}) * day), "gpt-5.3-codex");
  EXPECT_EQ(when(days_from_civil(Day{2025, 8, 6}) * day), "gpt-5");

  // A simdjson element points into its parser's memory, so the parser has to live until the number
  // has been read out.
  auto ts = [](const char* json) {
    simdjson::dom::parser parser;
    return parse::timestamp_ms(parser.parse(std::string(json)).value());
  };
  // Numbers up to ten thousand million are taken as seconds and multiplied by 1000. One more and
  // the number is taken as milliseconds already.
  EXPECT_EQ(ts("10000000000"), 10'000'000'000'000);
  EXPECT_EQ(ts("10000000001"), 10'000'000'001);
  // Two in the morning at +02:00 is midnight UTC on that day. Without an offset the instant would
  // be ambiguous, so the next case gives nothing.
  EXPECT_EQ(ts("\"2025-08-24T02:00:00+02:00\""), 1'755'993'600'000);
  EXPECT_EQ(ts("\"2025-08-24T02:00:00\""), std::nullopt);
  EXPECT_EQ(ts("-5"), std::nullopt);
  EXPECT_EQ(ts("1.5"), std::nullopt);
}

// A line is passed over unparsed when its opening shows a type no record has; one whose
// opening is written any other way (keys moved, escapes, a payload whose type comes later) is
// still found, and what the opening shows is only what a parse of the line would find first.
TEST(CodexParse, RecordsFoundWhateverTheLineOpening) {
  // Neither fragment has a comma at its ends, so each case can put the keys in its own order.
  const std::string at = "\"timestamp\":\"" + iso(T) + "\"";
  const std::string counts = "\"info\":{\"last_token_usage\":" + usage_json(raw(7, 0, 2)) + "}";
  struct Case {
    const char* what;
    std::string line;
    // The count separates lines that must be found from lines that only look like reports. With a
    // repeated type key the first one decides, so a later event_msg does not make a report.
    std::size_t events;
  };
  const Case cases[] = {
      {"the usual form", "{" + at + ",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\"," + counts + "}}",
       1},
      {"the type first", "{\"type\":\"event_msg\"," + at + ",\"payload\":{\"type\":\"token_count\"," + counts + "}}",
       1},
      {"the payload's type last",
       "{" + at + ",\"type\":\"event_msg\",\"payload\":{" + counts + ",\"type\":\"token_count\"}}", 1},
      {"an escape in the type",
       "{" + at + ",\"type\":\"event\\u005fmsg\",\"payload\":{\"type\":\"token_count\"," + counts + "}}", 1},
      {"an escape in the instant",
       "{\"timestamp\":\"\\u0032" + iso(T).substr(1) +
           "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\"," + counts + "}}",
       1},
      {"spaces after the colons",
       "{\"timestamp\": \"" + iso(T) + "\", \"type\": \"event_msg\", \"payload\": {\"type\": \"token_count\", " +
           counts + "}}",
       1},
      {"a reply quoting a report",
       "{" + at +
           ",\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"text\":\"{\\\"type\\\":\\\"token_count\\\"}"
           "\"," +
           counts + "}}",
       0},
      {"a later type key",
       "{" + at + ",\"type\":\"response_item\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\"," + counts +
           "}}",
       0},
      {"an event of another type",
       "{" + at + ",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"token_count\"," +
           counts + "}}",
       0},
      {"a line cut inside its opening", "{" + at + ",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_co", 0},
      {"a model, then a report",
       "{" + at + ",\"type\":\"turn_context\",\"payload\":{\"model\":\"gpt-5.1-codex\"}}\n{" + at +
           ",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\"," + counts + "}}",
       1},
  };
  for (const Case& c : cases) {
    const Parsed read = parse_text(c.line + "\n");
    // The same text takes two routes, through the file reader, which may pass over lines, and line
    // by line into the state. Any line passed over wrongly shows up as a difference.
    parse::State fed;
    // The last case holds two lines, so the text is split before it is fed.
    scan::each_line(c.line, [&](std::string_view l) { fed.feed(l); });
    EXPECT_EQ(read, std::move(fed).finish()) << c.what;
    // This must stop the test on a mismatch, because the next line indexes the first event.
    ASSERT_EQ(read.events.size(), c.events) << c.what;
    if (c.events > 0) EXPECT_EQ(read.events[0].usage, raw(7, 0, 2)) << c.what;
  }
  // Picks the last case by position, so the one with a turn before its report has to stay at the
  // end of the table. The model shows that the turn line was not passed over either.
  const Parsed modelled = parse_text(cases[std::size(cases) - 1].line + "\n");
  ASSERT_EQ(modelled.events.size(), 1u);
  EXPECT_EQ(modelled.events[0].model, "gpt-5.1-codex");
}

// Cached and cache-write tokens are shares of the input and are cut to fit in it, cached first. A
// missing or zero total is replaced by input plus output.
TEST(CodexParse, CounterNamesAndClamps) {
  simdjson::dom::parser parser;
  auto r = parse::raw_from_value(
      parser.parse(std::string(R"({"prompt_tokens":10,"completion_tokens":4,"cached_tokens":50,"cache_creation_input_tokens":3})")).value());
  ASSERT_TRUE(r);
  // Cached 50 is cut to the input of 10, which leaves no room for the 3 creation tokens, and the
  // total becomes 10 + 4.
  EXPECT_EQ(*r, (Raw{10, 10, 0, 4, 0, 14}));
  auto w = parse::raw_from_value(
      parser.parse(std::string(R"({"input_tokens":10,"cached_input_tokens":4,"cache_write_input_tokens":9,"total_tokens":0})")).value());
  // With 4 of the 10 input tokens cached, the 9 written are cut to 6. The total of 0 is not
  // believed and becomes 10.
  EXPECT_EQ(*w, (Raw{10, 4, 6, 0, 0, 10}));
}

// Each counter takes the first of its keys, in its order of preference rather than the order of
// the fields, that holds a whole number in range; a key given twice counts by its first field.
TEST(CodexParse, CounterKeysByPreference) {
  struct Case {
    const char* usage;
    Raw expected;
  };
  // Fractions, text and negative numbers are skipped in favour of the next key. Reasoning tokens
  // do not enter the derived total, which stays 0 when they are alone. The last row holds near
  // misses of real keys, which give a usage of zeros and not a failure.
  const Case cases[] = {
      {R"({"input":5,"prompt_tokens":7,"input_tokens":9})", Raw{9, 0, 0, 0, 0, 9}},
      {R"({"input_tokens":1.5,"prompt_tokens":4})", Raw{4, 0, 0, 0, 0, 4}},
      {R"({"input_tokens":"7","prompt_tokens":3})", Raw{3, 0, 0, 0, 0, 3}},
      {R"({"input_tokens":-1,"input":6})", Raw{6, 0, 0, 0, 0, 6}},
      {R"({"output_tokens":2,"output_tokens":8})", Raw{0, 0, 0, 2, 0, 2}},
      {R"({"reasoning_tokens":3,"reasoning_output_tokens":4})", Raw{0, 0, 0, 0, 4, 0}},
      {R"({"input_tokens":10,"cached_tokens":2,"cache_read_input_tokens":3})", Raw{10, 3, 0, 0, 0, 10}},
      {R"({"input_tokens":10,"cache_creation_input_tokens":5,"cache_write_input_tokens":1})", Raw{10, 0, 1, 0, 0, 10}},
      {R"({"input_tokenz":5,"inputs":3,"total_tokens_":4,"":1})", Raw{}},
  };
  // One parser serves all the rows. Each parse replaces the document before it, so the counters
  // have to be read out before the next row.
  simdjson::dom::parser parser;
  for (const Case& c : cases) {
    auto r = parse::raw_from_value(parser.parse(std::string(c.usage)).value());
    ASSERT_TRUE(r) << c.usage;
    EXPECT_EQ(*r, c.expected) << c.usage;
  }
}

// A token report read without a JSON parse gives the record a parse of the line gives, for each
// form of report Codex writes; a line written in any other form is left to the parse, whatever
// it holds.
TEST(CodexParse, QuickReportsAgreeWithTheParse) {
  // Leaves both the payload and the root object open, so what follows must begin with a comma and
  // close the two of them.
  auto opening = [](std::string_view instant) {
    return "{\"timestamp\":\"" + std::string(instant) + R"(","type":"event_msg","payload":{"type":"token_count")";
  };
  const std::string total = usage_json(Raw{120, 20, 0, 30, 4, 150}), last = usage_json(raw(7, 0, 2));
  // The info object is left open here, so that cases can add fields to it. The counts text below
  // adds the context window and closes it.
  const std::string info = R"("info":{"total_token_usage":)" + total + R"(,"last_token_usage":)" + last;
  const std::string counts = info + R"(,"model_context_window":272000})";
  // A report: the opening, the rest of the payload's fields and the root's fields after it.
  auto report_line = [&](std::string_view payload, std::string_view after = "", std::string_view instant = "") {
    return opening(instant.empty() ? iso(T) : instant) + std::string(payload) + "}" + std::string(after) + "}";
  };
  // The added brace closes info, so a case supplies only the usage object itself.
  auto with_usage = [&](std::string_view usage) {
    return report_line(R"(,"info":{"last_token_usage":)" + std::string(usage) + "}");
  };
  // Forty arrays, one inside the other and properly closed, are valid JSON, so the full parse
  // accepts what the quick reader declines.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // A false quick with a true record means the quick reader stood aside and the parse found the
  // report. Both false means there is no record by either route. The quick reader must therefore
  // never be taken as proof that a line holds nothing.
  struct Case {
    const char* what;
    std::string line;
    bool quick;   // read without a parse
    bool record;  // a record at all
  };
  // Counters show the boundary well: 9999999999999999999 has 19 digits and is read quickly,
  // 18446744073709551615 has 20 and goes to the parse, and one more no longer fits in 64 bits.
  // That last number spoils the whole line, so the valid input key beside it is not used.
  const Case cases[] = {
      // Reports as Codex writes them.
      {"no rate limits", report_line("," + counts + R"(,"rate_limits":null)"), true, true},
      {"rate limits with used shares",
       report_line("," + counts +
                   R"(,"rate_limits":{"primary":{"used_percent":12.5,"window_minutes":299,"resets_in_seconds":4711},)"
                   R"("secondary":{"used_percent":0.0,"window_minutes":10079,"resets_in_seconds":-3}})"),
       true, true},
      {"rate limits with reset instants, credits and a plan",
       report_line(
           "," + counts +
           R"(,"rate_limits":{"primary":{"used_percent":1,"window_minutes":300,"resets_at":1760000000},)"
           R"("secondary":null,"credits":{"has_credits":false,"unlimited":true,"balance":"0"},"plan_type":"plus"})"),
       true, true},
      {"no info yet", report_line(R"(,"info":null,"rate_limits":null)"), false, false},
      {"no context window", report_line("," + info + R"(,"model_context_window":null})"), true, true},
      {"only the last usage", with_usage(last), true, true},
      {"only the total", report_line(R"(,"info":{"total_token_usage":)" + total + "}"), true, true},
      {"the report's own model", report_line(R"(,"model":"gpt-5-mini",)" + counts), true, true},
      {"a model named in the info",
       report_line(R"(,"info":{"model_name":"gpt-5.1-codex","last_token_usage":)" + last + "}"), true, true},
      {"a blank model, then a model name", report_line(R"(,"model":"  ","model_name":" gpt-5 ",)" + counts), true,
       true},
      {"a model in the info after its context window",
       report_line("," + info + R"(,"model_context_window":272000,"model":"gpt-5.2"},"rate_limits":null)"), true, true},
      {"a model name in the payload after its rate limits",
       report_line("," + counts + R"(,"rate_limits":null,"model_name":"gpt-5.1")"), true, true},
      {"a model given twice", report_line(R"(,"model":"gpt-5.2","model":"gpt-5",)" + counts), true, true},
      {"an instant with an offset and a fraction", report_line("," + counts, "", "2025-08-24T02:00:00.5+02:00"), true,
       true},
      {"an instant without a zone", report_line("," + counts, "", "2025-08-24T02:00:00"), false, false},
      // Usage objects of other forms.
      {"other counter names",
       with_usage(R"({"prompt_tokens":10,"completion_tokens":4,"cached_tokens":50,"cache_creation_input_tokens":3})"),
       true, true},
      {"counters in another order", with_usage(R"({"total_tokens":0,"output_tokens":2,"input_tokens":7})"), true, true},
      {"a counter given twice", with_usage(R"({"input_tokens":5,"input_tokens":9,"input_tokens":"x"})"), true, true},
      {"other fields among the counters", with_usage(R"({"input_tokens":5,"details":{"audio":[1,2]},"output":3})"),
       true, true},
      {"the largest counter", with_usage(R"({"input_tokens":9999999999999999999,"output_tokens":1})"), true, true},
      {"an empty usage", with_usage("{}"), true, true},
      {"a usage given twice", report_line("," + info + R"(,"last_token_usage":{"input_tokens":1}})"), true, true},
      {"info given twice", report_line("," + counts + R"(,"info":null)"), true, true},
      {"an empty info", report_line(R"(,"info":{})"), false, false},
      {"info that is not an object", report_line(R"(,"info":[1])"), false, false},
      {"fields after the payload",
       report_line("," + counts, R"(,"type":"response_item","payload":null,"more":[1,-2,true,false,null,"x",{},[]])"),
       true, true},
      // Forms left to the parse.
      {"a space after a colon", report_line(R"(,"info": {"last_token_usage":)" + last + "}"), false, true},
      {"an escape in a key", report_line("," + counts + R"(,"rate_\u006cimits":null)"), false, true},
      {"an escape in the model", report_line(R"(,"model":"gpt\u002d5",)" + counts), false, true},
      {"text beyond ASCII", report_line("," + counts + R"(,"plan":"plüs")"), false, true},
      {"a counter beyond 19 digits", with_usage(R"({"input_tokens":18446744073709551615})"), false, true},
      {"a counter beyond the range", with_usage(R"({"input_tokens":18446744073709551616,"input":4})"), false, false},
      {"a fraction in a counter", with_usage(R"({"input_tokens":7.0,"input":4})"), false, true},
      {"a negative counter", with_usage(R"({"input_tokens":-7,"input":4})"), false, true},
      {"a counter as text", with_usage(R"({"input_tokens":"7","input":4})"), false, true},
      {"an exponent", report_line("," + counts + R"(,"rate_limits":{"used_percent":1e2})"), false, true},
      {"an exponent out of range", report_line("," + counts + R"(,"rate_limits":{"used_percent":1e999})"), false,
       false},
      {"a leading zero", report_line("," + counts + R"(,"rate_limits":{"window_minutes":0300})"), false, false},
      {"a model in the metadata", report_line(R"(,"metadata":{"model":"gpt-5.2"},)" + counts), false, true},
      {"a model that is not text", report_line(R"(,"model":5,)" + counts), false, true},
      {"nested deeper than the reader goes", report_line("," + counts + R"(,"rate_limits":)" + deep), false, true},
      {"a carriage return at the end", report_line("," + counts) + "\r", false, true},
      {"text after the record", report_line("," + counts) + "x", false, false},
      {"a second record", report_line("," + counts) + report_line("," + counts), false, false},
      {"a cut line", report_line("," + counts).substr(0, 150), false, false},
      {"a control character in a text", report_line("," + counts + ",\"plan\":\"a\x01z\""), false, false},
      {"a misspelt literal", report_line("," + counts + R"(,"rate_limits":nul)"), false, false},
      {"an unclosed text", report_line("," + counts + R"(,"rate_limits":"x)"), false, false},
  };
  for (const Case& c : cases) {
    // Both readers see the bare line without a line feed, so the results depend on nothing but its
    // text.
    const std::optional<parse::Record> quick = parse::quick_token_report(c.line), full = parse::record_of_line(c.line);
    EXPECT_EQ(quick.has_value(), c.quick) << c.what;
    EXPECT_EQ(full.has_value(), c.record) << c.what;
    // Two flags that agree are not enough, so where both readers give a record the contents must
    // match too.
    if (quick && full) EXPECT_EQ(*quick, *full) << c.what;
    // A log of the line, read with the quick reader, and its line fed to the parse.
    parse::State fed;
    // The state takes the line through the parse, while the log below is read from a file. Equal
    // results show that lines declined by the quick reader still reach the parse.
    fed.feed(c.line);
    EXPECT_EQ(parse_text(c.line + "\n"), std::move(fed).finish()) << c.what;
  }
}

TEST(CodexParse, JsonForms) {
  Parsed p;
  // Each counter has a different value, so two swapped fields would show in the text and after the
  // way back.
  p.events.push_back(parse::Event{"gpt-5", 5, Raw{1, 2, 3, 4, 5, 6}, false, std::nullopt});
  p.burst_start = 5;
  auto json = parse::to_json(p);
  EXPECT_EQ(jsonio::compact(json),
            R"({"events":[{"timestamp_ms":5,"model":"gpt-5","usage":{"input":1,"cached":2,"creation":3,"output":4,"reasoning":5,"total":6},"tier":null,"guessed":false}],"burst_start":5})");
  EXPECT_EQ(*parse::parsed_from_json(json), p);
  // The shorter list form gives the instant, the model, the six counters in field order and the
  // tier by position. It has no place for the guessed mark, which then reads as false.
  auto from_list = parse::event_from_json(*jsonio::parse(R"([7, "m", [1,2,3,4,5,6], "Fast"])"));
  ASSERT_TRUE(from_list.has_value()) << from_list.error();
  EXPECT_EQ(from_list->tier, Tier::Fast);
  EXPECT_FALSE(from_list->guessed);
  EXPECT_FALSE(parse::event_from_json(*jsonio::parse(R"({"timestamp_ms":1,"model":"m","usage":[1,2,3,4,5,6],"tier":"Slow"})")));
}

// A log read as separate byte ranges folds to the same parse as one read, wherever the cuts
// fall: between a turn's model, a tier setting or a cumulative total and the report that uses
// it, inside a line, or on a line feed. The log carries every piece of running state.
TEST(CodexParse, RangesFoldLikeOneRead) {
  TempDir d;
  // With T+500 the total repeats, and at T+700 it falls to 90 in and 9 out, so neither makes an
  // event. Five of the seven reports are left.
  std::string text = meta(T, "s") + report(T + 100, raw(5, 0, 1), std::nullopt) + turn("gpt-5.1-codex") +
                     tier_line(T + 200, "priority") + report(T + 300, raw(100, 10, 5), std::nullopt) +
                     report(T + 400, raw(150, 10, 9), std::nullopt) + turn("gpt-5.2-codex") +
                     report(T + 500, raw(150, 10, 9), raw(7, 0, 7)) + tier_line(T + 600, "standard") +
                     report(T + 700, raw(90, 0, 9), std::nullopt) +
                     report(T + 800, std::nullopt, raw(3, 0, 3), ",\"model\":\"gpt-5-mini\"") +
                     report(T + 900, raw(200, 20, 20), std::nullopt);
  write_file(d / "log.jsonl", text);
  const Parsed whole = parse::read(d / "log.jsonl");
  // What crosses a cut: models, tiers, a repeated total (no event), a total that went down (no
  // event, but the next report counts from it) and a report's own model becoming the current one.
  ASSERT_EQ(whole.events.size(), 5u);
  EXPECT_TRUE(whole.events[0].guessed);
  EXPECT_EQ(whole.events[1].model, "gpt-5.1-codex");
  EXPECT_EQ(whole.events[1].tier, Tier::Fast);
  // The total moves from 100 in and 5 out to 150 in and 9 out, while cached stays at 10 and so
  // adds nothing.
  EXPECT_EQ(whole.events[2].usage, (Raw{50, 0, 0, 4, 0, 54}));
  EXPECT_EQ(whole.events[3].model, "gpt-5-mini");
  EXPECT_EQ(whole.events[3].tier, Tier::Standard);
  EXPECT_EQ(whole.events[4].model, "gpt-5-mini");
  // Counts from the lowered total at T+700: 200 - 90 = 110 in, 20 - 0 cached and 20 - 9 = 11 out.
  // The report at T+800 has only a last usage and does not move that base.
  EXPECT_EQ(whole.events[4].usage, (Raw{110, 20, 0, 11, 0, 121}));

  int fd = ::open((d / "log.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Takes over the descriptor, so it is closed even when an assertion below leaves the test early.
  fsutil::Fd guard(fd);
  const std::uint64_t size = text.size();
  // Each call knows only its own bytes and cannot tell the model, tier or total in force before
  // them. The records are put in context later by the fold, which needs the ranges in file order.
  auto read = [&](std::uint64_t begin, std::uint64_t end) {
    return parse::read_records(fd, begin, end, nullptr);
  };
  // Both ends are included, so an empty first range and an empty second range are tried as well as
  // each cut inside the text.
  for (std::uint64_t cut = 0; cut <= size; ++cut) {
    std::vector<std::vector<parse::Record>> ranges;
    ranges.push_back(read(0, cut));
    ranges.push_back(read(cut, size));
    ASSERT_EQ(parse::fold(std::move(ranges)), whole) << "cut at " << cut;
  }
  // Pieces of one byte spread each line over many ranges, and the line must still be read exactly
  // once.
  for (std::uint64_t piece : {1u, 7u, 64u, 300u}) {
    std::vector<std::vector<parse::Record>> ranges;
    for (auto [begin, end] : scan::ranges(size, piece)) ranges.push_back(read(begin, end));
    ASSERT_EQ(parse::fold(std::move(ranges)), whole) << "pieces of " << piece;
  }

  // Read through the memo in small pieces: the same parse, and the first line's metadata.
  memo::codex_read_all({d / "log.jsonl"}, 50);
  EXPECT_EQ(*memo::codex_parse(d / "log.jsonl"), whole);
  EXPECT_EQ(replay::meta(d / "log.jsonl").id, "s");
}

// One read of a log gives both its parse and its first line's metadata, the same as reading
// each on its own; a log whose first line is not JSON gives no metadata.
TEST(CodexReadOnce, ParseAndMetadataFromOneRead) {
  TempDir d;
  std::string text = meta(T, "child", "parent", "/w") + turn("gpt-5") +
                     report(T + 5000, raw(100, 0, 10), std::nullopt);
  write_file(d / "a.jsonl", text);
  write_file(d / "b.jsonl", "not json\n" + report(T + 5000, raw(100, 0, 10), std::nullopt));
  // The second log starts with a line that is not JSON. Its report must still be parsed, although
  // no metadata can be had.
  for (const char* name : {"a.jsonl", "b.jsonl"}) {
    fs::path path = d / name;
    memo::codex_read_all({path});
    std::shared_ptr<const Parsed> memoised = memo::codex_parse(path);
    // This parse goes straight to the file and not through the memo, which makes it the reference
    // for the memoised one.
    Parsed fresh = parse::read(path);
    EXPECT_EQ(memoised->events.size(), fresh.events.size()) << name;
    EXPECT_EQ(memoised->burst_start, fresh.burst_start) << name;
  }
  replay::Meta a = replay::meta(d / "a.jsonl");
  EXPECT_EQ(a.id, "child");
  EXPECT_EQ(a.parent, "parent");
  EXPECT_EQ(a.cwd, "/w");
  EXPECT_EQ(a.start_ms, T);
  // A first line that cannot be read gives the same value as a default Meta, so callers see empty
  // fields and not an error.
  EXPECT_EQ(replay::meta(d / "b.jsonl"), replay::Meta{});
  // Entries outlive the test that made them, and later tests expect exact sizes of the memo.
  memo::evict_codex({});
}

// A forked log repeats its parent's usage at the start, which would be counted twice. With the
// parent's usages at hand the matching prefix is dropped, and without them the opening burst goes
// instead.
TEST(CodexReplay, DropsReplayedPrefixOrOpeningBurst) {
  using parse::Event;
  auto ev = [](std::int64_t ms, Raw r) { return Event{"gpt-5", ms, r, false, std::nullopt}; };
  std::vector<Raw> parent = {raw(1, 0, 1), raw(2, 0, 2)};
  // The first two events equal the parent's two usages in order, so only the third is the child's
  // own. Usage is compared and not time. The last argument equals the instant of the first event
  // here and in the calls below.
  auto kept = replay::apply({ev(1, raw(1, 0, 1)), ev(2, raw(2, 0, 2)), ev(3, raw(9, 0, 9))}, parent, 1);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].usage, raw(9, 0, 9));
  // A partial match drops only the matched prefix, never a burst after it.
  kept = replay::apply({ev(1, raw(1, 0, 1)), ev(2, raw(5, 0, 5)), ev(3, raw(6, 0, 6))}, parent, 1);
  // The second event differs from the parent's 2 in and 2 out, so matching ends there. The two
  // events left are 1 ms apart, yet they stay.
  EXPECT_EQ(kept.size(), 2u);
  // No parent at hand: the opening burst goes (400 ms, then 700 ms), the rest stays.
  kept = replay::apply({ev(0, raw(1, 0, 1)), ev(400, raw(2, 0, 2)), ev(1100, raw(3, 0, 3)),
                        ev(6100, raw(4, 0, 4)), ev(6200, raw(5, 0, 5))},
                       {}, 0);
  // Gaps are taken between neighbours: 1100 is within the burst because it is 700 ms after 400.
  // The 5000 ms gap ends it, so the later pair only 100 ms apart is kept.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].timestamp_ms, 6100);
}

// Sets access and modification times to whole seconds, dropping the milliseconds. It returns void
// because ASSERT_EQ needs that, and a failure leaves only this helper, not the test that called
// it.
void set_mtime(const fs::path& p, std::int64_t ms) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = ms / 1000;
  tv[0].tv_usec = tv[1].tv_usec = 0;
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(CodexHomes, HomesFilesAndIds) {
  TempDir d;
  ScopedEnv home("HOME", d.path().string());
  {
    // Entries are trimmed, blank ones are skipped and the tilde follows HOME, which points at the
    // temporary folder.
    ScopedEnv c("CODEX_HOME", " ~/a , , /b ");
    EXPECT_EQ(homes(), (std::vector<fs::path>{d / "a", "/b"}));
  }
  {
    // A variable that is set but names nothing gives no homes at all. Only when it is unset does
    // the default folder apply, as the next block shows.
    ScopedEnv c("CODEX_HOME", ",,");
    EXPECT_TRUE(homes().empty());
  }
  {
    ScopedEnv c("CODEX_HOME", std::nullopt);
    EXPECT_EQ(homes(), std::vector<fs::path>{d / ".codex"});
  }
  write_file(d / "h/sessions/2025/09/01/rollout-abc.jsonl", "");
  write_file(d / "h/archived_sessions/2025/09/01/rollout-abc.jsonl", "");
  write_file(d / "h/archived_sessions/rollout-x.jsonl", "");
  write_file(d / "flat/one.jsonl", "");
  // Four logs give three: the archived copy with the same relative path as a live one is dropped,
  // and naming a home twice adds nothing. The flat folder has no sessions folder inside, so it
  // serves as the root itself.
  auto got = files({d / "h", d / "flat", d / "h"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, d / "h/sessions/2025/09/01/rollout-abc.jsonl");
  EXPECT_EQ(got[1].path, d / "h/archived_sessions/rollout-x.jsonl");
  EXPECT_EQ(got[2].root, d / "flat");
  // The session is the path below the root without its extension, and the project is the folder
  // part of that. A log directly under the root therefore has an empty project, and a known
  // working folder takes the place of the folder part.
  auto [session, project] = ids(got[0], std::nullopt);
  EXPECT_EQ(*session, "2025/09/01/rollout-abc");
  EXPECT_EQ(*project, "2025/09/01");
  EXPECT_EQ(*ids(got[1], std::nullopt).second, "");
  EXPECT_EQ(*ids(got[0], std::string("/work/x")).second, "/work/x");

  // Logs come in the order of their paths' components, which is not their texts' order when a
  // name holds a character that sorts before the separator.
  for (const char* f : {"order/a.jsonl", "order/a-b/y.jsonl", "order/a/z.jsonl", "order/a/b/x.jsonl"})
    write_file(d / f, "");
  std::vector<fs::path> listed;
  for (const File& f : files({d / "order"})) listed.push_back(f.path);
  // Compared by component, a comes before a-b, and both before a.jsonl. As plain text the hyphen
  // and the dot sort before the slash, which would put the two files under a last.
  EXPECT_EQ(listed, (std::vector<fs::path>{d / "order/a/b/x.jsonl", d / "order/a/z.jsonl", d / "order/a-b/y.jsonl",
                                           d / "order/a.jsonl"}));
}

TEST(CodexHomes, FolderDatesAgainstBounds) {
  TempDir d;
  // Creates an empty log under the root s and returns it with that root, since folder dates are
  // read from the path below it.
  auto file = [&](const char* rel) {
    write_file(d / "s" / rel, "");
    return File{d / "s" / rel, d / "s"};
  };
  Options until;
  // The day includes its end: in UTC the range closes at 2025-02-01T00:00Z, so that day's folder
  // is still let through and the next is not. In Tokyo, nine hours ahead, it closes at 15:00Z on
  // 31 January, which shuts out the February folder.
  until.until = "2025-01-31";
  until.timezone = "UTC";
  auto utc = *Bounds::make(until);
  EXPECT_TRUE(may_overlap(file("2025/02/01/a.jsonl"), utc));
  EXPECT_FALSE(may_overlap(file("2025/02/02/a.jsonl"), utc));
  // With no dated folders in its path a log cannot be ruled out by them.
  EXPECT_TRUE(may_overlap(file("rollout-x.jsonl"), utc));
  until.timezone = "Asia/Tokyo";
  EXPECT_FALSE(may_overlap(file("2025/02/01/a.jsonl"), *Bounds::make(until)));
  // Month 13 is no date, so the search goes on to the later 2025/02/05, which lies after the
  // bound.
  EXPECT_FALSE(may_overlap(file("x/2025/13/01/2025/02/05/a.jsonl"), utc));

  Options since;
  // A folder date before the start rules nothing out alone, because a session may go on for days.
  // The modification time decides: 2 March keeps the log from 27 February, and 28 February drops
  // it.
  since.since = "2025-03-01";
  since.timezone = "UTC";
  auto b = *Bounds::make(since);
  const std::int64_t march1 = days_from_civil(Day{2025, 3, 1}) * 86'400'000;
  auto late = file("2025/02/27/late.jsonl");
  set_mtime(late.path, march1 + 86'400'000);
  EXPECT_TRUE(may_overlap(late, b));
  auto early = file("2025/02/27/early.jsonl");
  set_mtime(early.path, march1 - 86'400'000);
  EXPECT_FALSE(may_overlap(early, b));
  // This log was not created, so there is no modification time to judge by, and it is kept.
  EXPECT_TRUE(may_overlap(File{d / "s/2025/02/27/gone.jsonl", d / "s"}, b));
  // What a caller knows of a log's content narrows its modification time, never widens it.
  auto known = [](std::optional<std::int64_t> at) { return LatestFn([=](const fs::path&) { return at; }); };
  // The earlier of the two instants counts. Content ending 1 ms before March drops a log modified
  // on 2 March, content ending exactly at the start keeps it, and no knowledge leaves the file
  // time to decide. A later known instant cannot bring back the early log.
  EXPECT_FALSE(may_overlap(late, b, known(march1 - 1)));
  EXPECT_TRUE(may_overlap(late, b, known(march1)));
  EXPECT_TRUE(may_overlap(late, b, known(std::nullopt)));
  EXPECT_FALSE(may_overlap(early, b, known(march1 + 86'400'000)));
}

// The setting counts inside a table too, in either kind of quotes or in none, with a trailing
// comment or a carriage return. A commented line or a longer key that merely starts the same does
// not.
TEST(CodexHomes, FastServiceTierSetting) {
  struct Case {
    const char* toml;
    bool fast;
  } cases[] = {
      {"service_tier = \"flex\"\n", false},
      {"[profile]\nservice_tier = 'priority' # fast\n", true},
      {"# service_tier = \"fast\"\n", false},
      {"service_tier_x = \"fast\"\n", false},
      {"model = \"gpt-5\"\r\nservice_tier=fast\r\n", true},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so no earlier config.toml can affect the result.
    TempDir d;
    write_file(d / "config.toml", c.toml);
    EXPECT_EQ(config_fast({d.path()}), c.fast) << c.toml;
  }
}

TEST(CodexItems, ForksArchivedCopiesAndPricing) {
  TempDir d;
  fs::path home = d / "home";
  const std::string day = "2025/08/24/";
  // Parent: two reports. Child forked from it: replays both, then one of its own.
  write_file(home / "sessions" / (day + "rollout-parent-P1.jsonl"),
             meta(T, "P1", "", "/w/app") + turn("gpt-5") + report(T + 1000, raw(100, 0, 10), std::nullopt) +
                 report(T + 60000, raw(300, 0, 30), std::nullopt));
  write_file(home / "sessions" / (day + "rollout-child-C1.jsonl"),
             meta(T + 120000, "C1", "P1") + turn("gpt-5") +
                 report(T + 120100, std::nullopt, raw(100, 0, 10)) +
                 report(T + 120200, std::nullopt, raw(200, 0, 20)) +
                 report(T + 180000, std::nullopt, raw(7, 0, 7)));
  // The same log archived under another relative path, with tier Fast: counted once, as Standard.
  std::string live = meta(T, "L1") + turn("gpt-5") + tier_line(T, "default") +
                     report(T + 1000, raw(50, 0, 5), std::nullopt);
  write_file(home / "sessions" / (day + "rollout-live-L1.jsonl"), live);
  // The relative path differs from the live one, so the file listing does not pair the two. They
  // also differ in the tier line, yet the shared session must still be counted once.
  write_file(home / "archived_sessions" / "rollout-live-L1.jsonl",
             meta(T, "L1") + turn("gpt-5") + tier_line(T, "priority") +
                 report(T + 1000, raw(50, 0, 5), std::nullopt));
  // An unknown model.
  write_file(home / "sessions" / (day + "rollout-odd-O1.jsonl"),
             meta(T, "O1") + turn("mystery-model") + report(T + 1000, raw(10, 0, 1), std::nullopt));
  // Makes Fast the default for logs that name no tier. The live log names its own, which has to
  // win over this.
  write_file(home / "config.toml", "service_tier = \"fast\"\n");

  Options o;
  o.timezone = "UTC";
  auto items = codex::items({home}, o);
  ASSERT_TRUE(items.has_value());
  std::uint64_t input = 0;
  std::vector<std::string> sessions;
  for (const auto& i : *items) {
    input += i.input;
    sessions.push_back(*i.session);
    EXPECT_EQ(i.provider, "codex");
  }
  // Parent 100 + 200, child's own 7, live 50 once, odd 10.
  EXPECT_EQ(input, 100u + 200u + 7u + 50u + 10u);
  // Two items come from the parent and one each from the child, the live log and the odd one. The
  // sum above alone would not show an extra item with no input.
  ASSERT_EQ(items->size(), 5u);
  const auto gpt5 = *pricing::embedded().find("gpt-5");
  for (const auto& i : *items) {
    if (*i.session == "2025/08/24/rollout-live-L1") {
      // Nothing was cached, so the cost is simply 50 input and 5 output tokens at the list price.
      // A Fast tier from the archived copy or the config would raise it.
      EXPECT_NEAR(i.cost, 50 * gpt5.input + 5 * gpt5.output, 1e-12);  // Standard: no multiplier
      EXPECT_EQ(*i.project, "2025/08/24");
    }
    if (*i.session == "2025/08/24/rollout-odd-O1") {
      // A model without a price keeps its tokens in the counts, costs 0 and is named here so that
      // the gap can be shown.
      EXPECT_EQ(i.unpriced, std::optional<std::string_view>("mystery-model"));
      EXPECT_EQ(i.cost, 0.0);
    }
    if (*i.session == "2025/08/24/rollout-parent-P1") {
      // The parent's metadata gives a working folder, which replaces the dated folder that the
      // live log falls back to.
      EXPECT_EQ(*i.project, "/w/app");
      EXPECT_FALSE(i.unpriced);
    }
  }

  // An invalid day fails before any file is read.
  Options bad;
  bad.since = "2025-02-30";
  auto err = codex::items({home}, bad);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "invalid date \"2025-02-30\": use YYYYMMDD");
  // The memo is counted as a whole, so entries left by the successful call above would show here
  // as well.
  EXPECT_EQ(memo::codex_size(), 0u);
}

TEST(CodexItems, GuessedModelsAndParentsOutsideTheBounds) {
  TempDir d;
  fs::path home = d / "home";
  // The parent lies in a folder outside the bounds; its file name carries its id.
  write_file(home / "sessions/2025/01/01/rollout-PARENT9.jsonl",
             meta(T - 200 * 86'400'000LL, "PARENT9") + report(T - 200 * 86'400'000LL, raw(40, 0, 4), std::nullopt));
  // A file just written would carry today's modification time and pass the since bound despite its
  // old folder, so the time is set back.
  set_mtime(home / "sessions/2025/01/01/rollout-PARENT9.jsonl", T - 200 * 86'400'000LL);
  // The first report repeats the parent's 40 in and 4 out, and the second is the log's own. With
  // no turn line, its model has to be guessed.
  write_file(home / "sessions/2025/08/24/rollout-kid.jsonl",
             meta(T, "KID", "PARENT9") + report(T + 10, std::nullopt, raw(40, 0, 4)) +
                 report(T + 90000, std::nullopt, raw(8, 0, 8)));
  Options o;
  o.timezone = "UTC";
  o.since = "2025-08-01";
  auto items = codex::items({home}, o);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  // Only the child's own 8 is left. The 40 could be recognised as a replay only by reading the
  // parent, whose own usage lies before the bound and makes no item.
  EXPECT_EQ((*items)[0].input, 8u);
  // A guessed model is reported here even though a cost is given, so a filled field does not imply
  // a cost of 0.
  EXPECT_EQ((*items)[0].unpriced, std::optional<std::string_view>("unknown model (estimated as gpt-5)"));
  EXPECT_GT((*items)[0].cost, 0.0);
  EXPECT_EQ(memo::codex_size(), 2u);  // the parent was parsed and memoised

  // A caller's parse function hears first how many logs it will be asked for, the parent outside
  // the bounds included, and is asked for each of them once.
  std::optional<std::size_t> total;
  // The parse function may be called from several threads at once, so the list of names is
  // guarded.
  std::mutex lock;
  std::vector<std::string> asked;
  auto counted = codex::items_with(
      {home}, o,
      [&](std::size_t n) {
        // The count has to arrive before the first log is asked for, so that a caller can show
        // progress against a known total.
        EXPECT_TRUE(asked.empty());
        total = n;
      },
      [&](std::size_t, const fs::path& path) {
        std::lock_guard guard(lock);
        asked.push_back(path.filename().string());
        return std::make_shared<const Parsed>(parse::read(path));
      });
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->size(), 1u);
  // The order in which logs are asked for is not part of the contract, so the names are sorted
  // before they are compared. A log asked for twice would still appear as an extra name.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"rollout-PARENT9.jsonl", "rollout-kid.jsonl"}));
  EXPECT_EQ(total, asked.size());
}

}  // namespace
}  // namespace usage::codex
