#include "core/usage/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/jsonio.h"
#include "tests/support/tempdir.h"
#include "core/usage/report_json.h"
#include "core/usage/entry.h"
#include "core/work/par_map.h"

namespace usage::report {
namespace {

Item item(std::string_view provider, const char* session, const char* day, std::int64_t ms,
          std::optional<std::string_view> model, std::uint64_t input, double cost,
          std::optional<std::string_view> unpriced = std::nullopt, const char* project = "p") {
  Item i;
  i.provider = provider;
  i.session = std::make_shared<const std::string>(session);
  i.project = std::make_shared<const std::string>(project);
  i.day = day;
  i.timestamp_ms = ms;
  i.model = model;
  i.unpriced = unpriced;
  i.input = input;
  i.total = input;
  i.cost = cost;
  return i;
}

TEST(ReportBuild, RowsOrderAndTotals) {
  std::vector<Item> items = {
      item("claude", "b", "2025-06-02", 2000, "m1", 10, 1.0),
      item("claude", "a", "2025-06-01", 1000, "m2", 5, 1.0),
      item("claude", "a", "2025-06-01", 3000, "m1", 5, 2.0),
      item("codex", "a", "2025-06-01", 500, std::nullopt, 7, 0.5),
      item("claude", "zero", "2025-06-03", 0, "m3", 0, 0.25, "m3"),
      item("claude", "a", "2025-06-01", 4000, "m1", 1, 0.0, std::nullopt, "other"),
  };
  Report r = build(items);
  ASSERT_EQ(r.sessions.size(), 4u);
  // Cost descending, then session id; one session id under two projects or providers is two rows.
  EXPECT_EQ(r.sessions[0].session_id, "a");
  EXPECT_EQ(r.sessions[0].provider, "claude");
  EXPECT_EQ(r.sessions[0].total_cost, 3.0);
  EXPECT_EQ(r.sessions[0].models_used, (std::vector<std::string>{"m2", "m1"}));
  ASSERT_EQ(r.sessions[0].model_breakdowns.size(), 2u);
  EXPECT_EQ(r.sessions[0].model_breakdowns[0].model_name, "m1");
  EXPECT_EQ(r.sessions[0].first_activity, "1970-01-01T00:00:01.000Z");
  EXPECT_EQ(r.sessions[0].last_activity, "1970-01-01T00:00:03.000Z");
  EXPECT_EQ(r.sessions[1].session_id, "b");
  EXPECT_EQ(r.sessions[2].provider, "codex");
  EXPECT_TRUE(r.sessions[2].models_used.empty());
  EXPECT_EQ(r.sessions[3].project_path, "other");
  ASSERT_EQ(r.daily.size(), 2u);  // the zero-token day is left out
  EXPECT_EQ(r.daily[0].date, "2025-06-01");
  EXPECT_EQ(r.daily[0].tokens.input, 18u);
  EXPECT_EQ(r.totals.tokens.input, 28u);
  EXPECT_EQ(r.totals.total_cost, 4.75);
  EXPECT_EQ(r.totals.unpriced_models, std::vector<std::string>{"m3"});
}

// Items of one file share their session and project texts; runs of them, switches between
// sessions, days and providers must group exactly as items with texts of their own do.
TEST(ReportBuild, SharedTextsGroupAsCopies) {
  std::vector<Item> own = {
      item("claude", "a", "2025-06-01", 1000, "m1", 1, 0.5),
      item("claude", "a", "2025-06-02", 2000, "m2", 2, 0.25),
      item("claude", "a", "2025-06-02", 2500, "m1", 4, 0.25),
      item("claude", "b", "2025-06-01", 3000, "m1", 8, 1.0),
      item("codex", "b", "2025-06-01", 3500, "m1", 16, 1.0),
      item("claude", "a", "2025-06-01", 4000, "m1", 32, 2.0),
  };
  std::vector<Item> shared = own;
  auto a = shared[0].session, b = shared[3].session, p = shared[0].project;
  for (Item& i : shared) {
    i.session = *i.session == "a" ? a : b;
    i.project = p;
  }
  EXPECT_EQ(to_json(build(shared)), to_json(build(own)));
  Report r = build(shared);
  ASSERT_EQ(r.sessions.size(), 3u);
  EXPECT_EQ(r.sessions[0].session_id, "a");
  EXPECT_EQ(r.sessions[0].tokens.input, 39u);
  EXPECT_EQ(r.sessions[0].last_activity, "1970-01-01T00:00:04.000Z");
  ASSERT_EQ(r.daily.size(), 2u);
  EXPECT_EQ(r.daily[0].tokens.input, 57u);
}

TEST(ReportIso, RangeAndForm) {
  EXPECT_EQ(iso(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(iso(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(iso(253402207200000), "9999-12-30T22:00:00.000Z");
  EXPECT_EQ(iso(253402207200001), "");
  EXPECT_EQ(iso(1748779200123), "2025-06-01T12:00:00.123Z");
  EXPECT_EQ(iso(-62167219200000), "0000-01-01T00:00:00.000Z");
  EXPECT_EQ(iso(-62167219200001), "-0001-12-31T23:59:59.999Z");
  EXPECT_EQ(iso(-377705023201000), "-9999-01-02T01:59:59.000Z");
  EXPECT_EQ(iso(-377705023201001), "");
  EXPECT_EQ(iso(951868799999), "2000-02-29T23:59:59.999Z");
}

TEST(ReportJson, EmptyReport) {
  EXPECT_EQ(to_json(build({})), R"({
  "sessions": [],
  "daily": [],
  "totals": {
    "inputTokens": 0,
    "outputTokens": 0,
    "cacheCreationTokens": 0,
    "cacheReadTokens": 0,
    "totalTokens": 0,
    "totalCost": 0.0,
    "unpricedModels": []
  }
})");
}

// The text writer must give exactly what the pretty writer gives the JSON tree: texts that need
// escaping or carry invalid UTF-8, floats of every form, empty and filled lists.
TEST(ReportJson, TextMatchesTreeForm) {
  Report r;
  r.sessions.push_back(SessionRow{
      "claude", "s\"1\\\n\t\x01\x7f/\u00e9\U0001F600", "/p/\xff\xfe bad", Tokens{1, 2, 3, 4, 10},
      0.1 + 0.2, "2025-06-01T12:00:00.123Z", "", {"m1", "m\"2"},
      {ModelBreakdown{"m1", Tokens{1, 0, 0, 0, 1}, 0.0125},
       ModelBreakdown{"m\"2", Tokens{UINT64_MAX, 0, 0, 0, 0}, 123.456}}});
  r.sessions.push_back(SessionRow{"codex", "", "", Tokens{}, -0.0, "", "", {}, {}});
  r.daily.push_back(DayRow{"2025-06-01", Tokens{5, 0, 0, 0, 5},
                           std::numeric_limits<double>::quiet_NaN(), {"m1"},
                           {ModelBreakdown{"m1", Tokens{5, 0, 0, 0, 5}, 12345678901.5}}});
  r.daily.push_back(DayRow{"2025-06-02", Tokens{}, std::numeric_limits<double>::infinity(), {}, {}});
  r.totals = Totals{Tokens{9, 8, 7, 6, 30}, 42.0, {"x", "\x80y"}};
  EXPECT_EQ(to_json(r), jsonio::pretty(to_json_value(r)));
  Report one_each;
  one_each.sessions.push_back(r.sessions[1]);
  one_each.daily.push_back(r.daily[1]);
  EXPECT_EQ(to_json(one_each), jsonio::pretty(to_json_value(one_each)));
  // Enough session rows to be written in several parts, on every processor and more than once
  // over, and no days.
  Report many;
  const std::size_t rows = 300 * (work::online_processors() + 1) + 7;
  for (std::size_t i = 0; i < rows; ++i) many.sessions.push_back(r.sessions[i % 2]);
  EXPECT_EQ(to_json(many), jsonio::pretty(to_json_value(many)));
}

// Costs are written in the shortest form that reads back as the same double: plainly while the
// point falls between 5 places before the first digit and 16 after it, else with an exponent.
TEST(ReportJson, CostTexts) {
  struct Case {
    double cost;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {42.0, "42.0"},
      {12.5, "12.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {129.22387125000006, "129.22387125000006"},
      {0.000015, "0.000015"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {-1.25e-7, "-1.25e-7"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(cost_text(c.cost), c.text) << c.text;
  Report r;
  r.totals.total_cost = 1e-7;
  EXPECT_NE(to_json(r).find("\"totalCost\": 1e-7,"), std::string::npos) << to_json(r);
}

// Token sums stop at the largest count: two records of 2^64-1 tokens do not wrap to a small
// sum, and a session whose sum would wrap to 0 keeps its row.
TEST(ReportBuild, TokenSumsSaturate) {
  std::vector<Item> items = {
      item("claude", "big", "2025-06-01", 1000, "m1", UINT64_MAX, 1.0),
      item("claude", "big", "2025-06-01", 2000, "m1", UINT64_MAX, 1.0),
      item("claude", "wrap", "2025-06-02", 3000, "m1", UINT64_MAX, 1.0),
      item("claude", "wrap", "2025-06-02", 4000, "m1", 1, 1.0),
  };
  Report r = build(items);
  ASSERT_EQ(r.sessions.size(), 2u);
  for (const auto& s : r.sessions) {
    EXPECT_EQ(s.tokens.input, UINT64_MAX) << s.session_id;
    EXPECT_EQ(s.tokens.total, UINT64_MAX) << s.session_id;
    EXPECT_EQ(s.model_breakdowns.at(0).tokens.total, UINT64_MAX) << s.session_id;
  }
  ASSERT_EQ(r.daily.size(), 2u);
  EXPECT_EQ(r.daily[1].tokens.total, UINT64_MAX);
  EXPECT_EQ(r.totals.tokens.input, UINT64_MAX);
  EXPECT_EQ(r.totals.tokens.total, UINT64_MAX);

  entry::Entry e;
  e.usage.input_tokens = UINT64_MAX;
  e.usage.output_tokens = 1;
  e.usage.cache_creation = entry::CacheCreation{UINT64_MAX, 2};
  Item from = Item::from(e);
  EXPECT_EQ(from.cache_creation, UINT64_MAX);
  EXPECT_EQ(from.total, UINT64_MAX);
}

TEST(ReportItem, FromClaudeEntry) {
  entry::Entry e;
  e.usage.input_tokens = 1;
  e.usage.output_tokens = 2;
  e.usage.cache_read_input_tokens = 4;
  e.usage.cache_creation_input_tokens = 1000;
  e.usage.cache_creation = entry::CacheCreation{8, 16};
  entry::Origin origin{std::make_shared<const std::string>("s"),
                       std::make_shared<const std::string>("p")};
  e.origin = &origin;
  e.raw_model = "mystery";
  e.unpriced = true;
  Item i = Item::from(e);
  EXPECT_EQ(i.cache_creation, 24u);
  EXPECT_EQ(i.total, 31u);
  EXPECT_EQ(i.provider, "claude");
  EXPECT_FALSE(i.model);
  EXPECT_EQ(i.unpriced, std::optional<std::string_view>("mystery"));
  EXPECT_EQ(i.session.get(), origin.session.get());
}

TEST(ReportBuild, AListOfEntriesAddsLikeOneEntryAfterAnother) {
  // Enough entries for the rows to be shared among workers: every row must still sum its
  // records in list order (costs are doubles, whose sums depend on the order), keep its models
  // in first-seen order and take its first and last instants, whatever thread owns it.
  std::vector<entry::Origin> origins;
  for (int s = 0; s < 300; ++s)
    origins.push_back(entry::Origin{std::make_shared<const std::string>("s" + std::to_string(s % 250)),
                                    std::make_shared<const std::string>("p" + std::to_string(s % 7))});
  const std::string_view models[] = {entry::intern("m-a"), entry::intern("m-b"), entry::intern("m-c")};
  const char* days[] = {"2025-01-01", "2025-01-02", "2025-02-11", "2025-03-30", "2026-12-31"};
  std::vector<entry::Entry> list(40000);
  std::uint64_t seed = 7;
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (std::size_t i = 0; i < list.size(); ++i) {
    entry::Entry& e = list[i];
    e.origin = &origins[(i / 37 + next() % 3) % origins.size()];
    e.day = days[(i / 101 + next() % 2) % 5];
    e.timestamp_ms = static_cast<std::int64_t>(next() % 100000000);
    if (next() % 9 != 0) e.model = models[next() % 3];
    e.usage.input_tokens = next() % 5000;
    e.usage.output_tokens = next() % 700;
    e.cost = static_cast<double>(next() % 100000) * 1e-7 + 1e-9 * static_cast<double>(i);
  }
  std::vector<const entry::Entry*> pointers;
  for (const auto& e : list) pointers.push_back(&e);

  Builder one_by_one;
  for (const auto* e : pointers) one_by_one.add(*e);
  Builder at_once;
  at_once.add(pointers);
  EXPECT_EQ(to_json(std::move(at_once).finish()), to_json(std::move(one_by_one).finish()));
}

TEST(MakeReport, SourcesAndEmptyFolders) {
  testing_support::TempDir d;
  testing_support::ScopedEnv home("HOME", d.path().string());
  testing_support::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  testing_support::ScopedEnv codex("CODEX_HOME", std::nullopt);
  {
    testing_support::ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);
    auto r = make_report(Options{});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->sessions.empty());
  }
  testing_support::ScopedEnv claude("CLAUDE_CONFIG_DIR", (d / "nothing").string());
  EXPECT_FALSE(make_report(Options{}).has_value());
  Options codex_only;
  codex_only.source = Source::Codex;
  EXPECT_TRUE(make_report(codex_only).has_value());
}

// A home of its own whose Claude and Codex folders are `claude` and `codex` in it.
struct AgentHome {
  testing_support::TempDir d;
  testing_support::ScopedEnv home{"HOME", d.path().string()};
  testing_support::ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  testing_support::ScopedEnv codex{"CODEX_HOME", (d / "codex").string()};
  testing_support::ScopedEnv claude{"CLAUDE_CONFIG_DIR", (d / "claude").string()};
};

// Without the memo the Codex logs are read once every transcript is: with no transcript at all
// they are read all the same, and a Codex error or record is the one the memo's reading gives.
TEST(MakeReport, ReadingWithoutTheMemoReadsCodexWithoutTranscripts) {
  AgentHome h;
  const testing_support::TempDir& d = h.d;
  std::filesystem::create_directories(d / "claude" / "projects");
  testing_support::write_file(
      d / "codex" / "sessions" / "2025" / "06" / "02" / "rollout-c1.jsonl",
      R"({"timestamp":"2025-06-02T09:00:00Z","type":"session_meta","payload":{"id":"c1","cwd":"/w"}})"
      "\n"
      R"({"type":"turn_context","payload":{"model":"gpt-5"}})"
      "\n"
      R"({"timestamp":"2025-06-02T09:01:00Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":100,"cached_input_tokens":7,"output_tokens":5}}}})"
      "\n");
  for (const char* timezone : {"UTC", "No/Such_Zone"}) {
    Options options;
    options.timezone = timezone;
    auto remembered = make_report(options);
    options.remember = false;
    auto streamed = make_report(options);
    ASSERT_EQ(streamed.has_value(), remembered.has_value()) << timezone;
    if (!streamed) {
      EXPECT_EQ(streamed.error(), remembered.error());
      continue;
    }
    ASSERT_EQ(streamed->sessions.size(), 1u);
    EXPECT_EQ(streamed->sessions[0].provider, "codex");
    EXPECT_EQ(to_json(*streamed), to_json(*remembered));
  }
}

// Two copies of one usage, one of them with counts at the top of the range: read with or without
// the memo, the copy with more tokens stays, its total not wrapped around to a small number.
TEST(MakeReport, TheCopyWithMoreTokensStaysAtTheTopOfTheRange) {
  AgentHome h;
  testing_support::write_file(
      h.d / "claude" / "projects" / "p" / "s.jsonl",
      R"({"timestamp":"2025-06-01T10:00:00Z","requestId":"r1","message":{"id":"m1","usage":{"input_tokens":10,"output_tokens":0}}})"
      "\n"
      R"({"timestamp":"2025-06-01T10:00:00Z","requestId":"r1","message":{"id":"m1","usage":{"input_tokens":18446744073709551615,"output_tokens":5}}})"
      "\n");
  for (bool remember : {true, false}) {
    Options options;
    options.timezone = "UTC";
    options.source = Source::Claude;
    options.remember = remember;
    auto r = make_report(options);
    ASSERT_TRUE(r.has_value()) << remember;
    EXPECT_EQ(r->totals.tokens.input, UINT64_MAX) << remember;
    EXPECT_EQ(r->totals.tokens.output, 5u) << remember;
  }
}

// A report read without the memo (each record folded as its file is read, only what
// de-duplication needs kept) must be the report read through it, byte for byte: the same lines
// kept, in the same order, so that every cost sums in the same order. The fixture's records
// repeat across files and chains, and their costs are fractions whose sums depend on the order.
TEST(MakeReport, ReadingWithoutTheMemoGivesTheSameReport) {
  AgentHome h;
  const testing_support::TempDir& d = h.d;
  const std::filesystem::path projects = d / "claude" / "projects";
  std::mt19937 rng(11);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* models[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "no-such-model", "<synthetic>"};
  const char* costs[] = {"0.1", "0.2", "0.3", "1e-7", "12.5", "0.000015"};
  // One usage line: a main or side-chain assistant line, with or without a request id (a Bedrock
  // message id has none), a cost or none, or the same reply carried in a progress line.
  auto line = [&](const std::string& session, std::size_t message, bool side, std::int64_t second) {
    const bool request = pick(4) != 0, progress = pick(6) == 0, wide = pick(40) == 0;
    std::string tokens = std::to_string(wide ? 5'000'000'000ULL + pick(3) : 1 + pick(3) * 100);
    std::string reply = R"({"id":")" + std::string(request ? "msg_" : "msg_bdrk_") + std::to_string(message) +
                        R"(","model":")" + models[pick(4)] + R"(","usage":{"input_tokens":)" + tokens +
                        R"(,"output_tokens":)" + std::to_string(pick(3) * 7) + R"(,"cache_read_input_tokens":)" +
                        std::to_string(pick(2) * 1000) + (pick(3) == 0 ? R"(,"speed":"fast")" : "") + "}}";
    char time[32];
    std::snprintf(time, sizeof time, "2025-06-%02dT%02d:%02d:%02d.000Z", 1 + static_cast<int>(second / 86400 % 5),
                  static_cast<int>(second / 3600 % 24), static_cast<int>(second / 60 % 60),
                  static_cast<int>(second % 60));
    std::string assistant = R"({"type":"assistant","isSidechain":)" + std::string(side ? "true" : "false") +
                            R"(,"sessionId":")" + session + R"(","timestamp":")" + time + R"(",)" +
                            (request ? R"("requestId":"req_)" + std::to_string(message) + R"(",)" : "") +
                            (pick(3) != 0 ? R"("costUSD":)" + std::string(costs[pick(6)]) + "," : "") +
                            R"("message":)" + reply + "}";
    if (!progress) return assistant + "\n";
    return R"({"type":"progress","isSidechain":false,"sessionId":")" + session + R"(","timestamp":")" + time +
           R"(","data":{"message":)" + assistant + "}}\n";
  };
  // Sessions in a few projects, some with sub-agent files; a later session copies lines of an
  // earlier one, as a resumed session does; messages recur within and across files.
  std::vector<std::string> written;
  for (int s = 0; s < 24; ++s) {
    const std::string session = "s" + std::to_string(s), project = "-p" + std::to_string(s % 3);
    std::string text;
    for (int k = 0; k < 40; ++k) {
      const std::size_t message = pick(60);
      const std::string l = line(session, message, pick(5) == 0, static_cast<std::int64_t>(message * 7919 + pick(2)));
      text += l;
      if (pick(3) == 0) text += l;  // the same line again
      if (pick(8) == 0 && !written.empty()) text += written[pick(written.size())];
      written.push_back(l);
    }
    text +=
        R"({"type":"assistant","timestamp":"2025-06-02T10:00:00Z","message":{"model":"claude-sonnet-4-5-20250929","usage":{"input_tokens":3,"output_tokens":1}}})"
        "\n";
    testing_support::write_file(projects / project / (session + ".jsonl"), text);
    if (s % 4 == 1) {
      std::string agent;
      for (int k = 0; k < 20; ++k) agent += line(session, pick(60), true, static_cast<std::int64_t>(pick(60) * 7919));
      testing_support::write_file(projects / project / session / "subagents" / "agent-a1.jsonl", agent);
    }
  }
  // A Codex session on the same days: its records follow the Claude ones in the days' sums,
  // whichever way the Claude records were read.
  std::string rollout = R"({"timestamp":"2025-06-02T09:00:00Z","type":"session_meta","payload":{"id":"c1","cwd":"/w"}})"
                        "\n"
                        R"({"type":"turn_context","payload":{"model":"gpt-5"}})"
                        "\n";
  for (int k = 0; k < 6; ++k) {
    const std::string n = std::to_string(100 + 37 * k);
    rollout += R"({"timestamp":"2025-06-0)" + std::to_string(2 + k % 3) + R"(T09:01:0)" + std::to_string(k) +
               R"(Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":)" +
               n + R"(,"cached_input_tokens":7,"output_tokens":)" + n + "}}}}\n";
  }
  testing_support::write_file(d / "codex" / "sessions" / "2025" / "06" / "02" / "rollout-c1.jsonl", rollout);
  struct Case {
    std::optional<std::string> since, until, timezone;
    cost::Mode mode;
    Source source;
  } cases[] = {
      {std::nullopt, std::nullopt, "UTC", cost::Mode::Auto, Source::Claude},
      {std::nullopt, std::nullopt, "Asia/Tokyo", cost::Mode::Calculate, Source::Claude},
      {"20250602", "20250604", "UTC", cost::Mode::Display, Source::Claude},
      {std::nullopt, std::nullopt, "UTC", cost::Mode::Auto, Source::All},
      {"20250603", std::nullopt, "Asia/Tokyo", cost::Mode::Calculate, Source::All},
  };
  for (const Case& c : cases) {
    Options options;
    options.since = c.since;
    options.until = c.until;
    options.timezone = c.timezone;
    options.mode = c.mode;
    options.source = c.source;
    auto remembered = make_report(options);
    options.remember = false;
    auto streamed = make_report(options);
    ASSERT_TRUE(remembered.has_value() && streamed.has_value());
    EXPECT_GT(remembered->sessions.size(), 10u);
    const bool codex_read =
        std::ranges::any_of(streamed->sessions, [](const SessionRow& r) { return r.provider == "codex"; });
    EXPECT_EQ(codex_read, c.source == Source::All);
    EXPECT_EQ(to_json(*streamed), to_json(*remembered)) << c.timezone.value_or("") << " " << c.since.value_or("");
  }
}

}  // namespace
}  // namespace usage::report
