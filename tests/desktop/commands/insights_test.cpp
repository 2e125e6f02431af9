// The insights commands through the dispatcher: the report over a private home with every
// agent's history and its thinned progress events, the Antigravity titles, and the activity
// record's validation, canonical form and file modes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "tests/desktop/harness.h"
#include "desktop/commands/insights.h"
#include "tests/integration/insights/fixture.h"
#include "core/jsonio.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace fx = insights_fixture;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

using harness::err;
using harness::ok;

// Gives the permission bits, including the set-id and sticky ones. A path that cannot be examined
// gives 0, which matches none of the modes expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The temporary folder is declared first because the variables are built from it, and app last so
// that it starts with them in place. A report thus reads histories from this folder and not from
// the home of whoever runs the tests.
struct InsightsCommands : ::testing::Test {
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv data{"VOSSALINE_HOME", (dir / "data").string()};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", (dir / "home/.claude").string()};
  ScopedEnv codex{"CODEX_HOME", (dir / "home/.codex").string()};
  ScopedEnv keys{"VOSSALINE_SSH_DIR", (dir / "keys").string()};
  ScopedEnv mulvo{"TAMBERLY_MULVO", "/nonexistent/mulvo"};  // an unreadable catalogue is an empty one
  // A fixed zone keeps the day boundaries the same on any computer.
  ScopedEnv tz{"TZ", "UTC"};
  harness::App app;

  // A report fails when the Claude folder has no projects folder, so an empty one is made for the
  // tests that write no history.
  InsightsCommands() { fs::create_directories(dir / "home/.claude/projects"); }

  // Runs a report and parses it. A reply that is not an object is recorded as a failure and
  // replaced by an empty object, so the caller can go on looking up members.
  jsonio::Json full_report(const std::string& args) {
    auto reply = ok(app.call("insights_report", args));
    auto doc = jsonio::parse(reply);
    EXPECT_TRUE(doc && doc->is_object()) << reply;
    return doc && doc->is_object() ? *doc : jsonio::Json::object();
  }
  // The report without the members that follow the clock.
  jsonio::Json report(const std::string& args) {
    // Two reports made moments apart differ in the time they were made, their timings and the
    // burn, so these go before whole documents are compared.
    auto doc = full_report(args);
    for (auto key : {"generatedAtMs", "timing", "burn"}) doc.erase(key);
    for (auto& m : doc["machines"]) m.erase("seenAt");
    return doc;
  }
  // Returns a copy taken under the emitter's lock, so a test can walk the events while the emitter
  // stays free to add more.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(app.emitter.mutex);
    return app.emitter.events;
  }
};

TEST_F(InsightsCommands, ArgumentsAreDecodedInOrderAndFleetIsCheckedFirst) {
  // The errors inside `range` share this beginning, and the errors of the later arguments are
  // written out below.
  const std::string prefix = "invalid args `range` for command `insights_report`: ";
  struct Case {
    std::string args, error;
  };
  // The cases go from a missing `range` to its kind and then to the fields that kind needs.
  // 4294967296 is 2 to the power of 32, one more than a u32 holds, and is refused as a value,
  // while "7" is refused as a type. Where two arguments are wrong, the earlier one in the
  // command's order is named.
  for (const auto& c : std::vector<Case>{
           {"{}", prefix + "command insights_report missing required key range"},
           {R"({"range":null})", prefix + "invalid type: null, expected internally tagged enum Range"},
           {R"({"range":"all"})", prefix + "invalid type: string \"all\", expected internally tagged enum Range"},
           {R"({"range":{"days":7}})", prefix + "missing field `kind`"},
           {R"({"range":{"kind":3}})", prefix + "invalid type: integer `3`, expected variant identifier"},
           {R"({"range":{"kind":"weeks"}})",
            prefix + "unknown variant `weeks`, expected one of `days`, `all`, `custom`"},
           {R"({"range":{"kind":"days"}})", prefix + "missing field `days`"},
           {R"({"range":{"kind":"days","days":"7"}})", prefix + "invalid type: string \"7\", expected u32"},
           {R"({"range":{"kind":"days","days":-1}})", prefix + "invalid value: integer `-1`, expected u32"},
           {R"({"range":{"kind":"days","days":4294967296}})",
            prefix + "invalid value: integer `4294967296`, expected u32"},
           {R"({"range":{"kind":"custom","until":"2025-01-01"}})", prefix + "missing field `since`"},
           {R"({"range":{"kind":"custom","since":"2025-01-01"}})", prefix + "missing field `until`"},
           {R"({"range":{"kind":"custom","since":20250101,"until":"2025-01-02"}})",
            prefix + "invalid type: integer `20250101`, expected a string"},
           // the arguments after `range`, in their order
           {R"({"range":{"kind":"all"},"tz":5,"cursor":"yes"})",
            "invalid args `tz` for command `insights_report`: invalid type: integer `5`, expected a string"},
           {R"({"range":{"kind":"all"},"cursor":"yes","fleet":1})",
            "invalid args `cursor` for command `insights_report`: invalid type: string \"yes\", expected a boolean"},
           {R"({"range":{"kind":"all"},"fleet":true})",
            "invalid args `fleet` for command `insights_report`: invalid type: boolean `true`, expected a string"},
           {R"({"range":{"kind":"all"},"exclude":"m1"})",
            "invalid args `exclude` for command `insights_report`: invalid type: string \"m1\", expected a sequence"},
           {R"({"range":{"kind":"all"},"exclude":["m1",2]})",
            "invalid args `exclude` for command `insights_report`: invalid type: integer `2`, expected a string"},
           // a malformed argument is reported before an unknown fleet text
           {R"({"range":{"kind":"days"},"fleet":"Fresh"})", prefix + "missing field `days`"},
       })
    EXPECT_EQ(err(app.call("insights_report", c.args)), c.error) << c.args;

  // An unknown fleet text is answered on the receiving thread: the reply is there when the
  // dispatcher returns, and no report ran.
  for (std::string fleet : {"Fresh", "", "FRESH", " off", "cached "}) {
    // The call goes to the dispatcher directly with its own collector of replies, so the test can
    // look at them the moment dispatch returns.
    harness::Replies replies;
    std::string args = R"({"range":{"kind":"all"},"fleet":)" + jsonio::string_literal(fleet) + "}";
    ASSERT_TRUE(dispatch(app.handle, Call{"insights_report", args, "main", replies.responder()}));
    std::lock_guard lock(replies.mutex);
    // Exactly one reply: a second one from a report started anyway would be caught here.
    ASSERT_EQ(replies.got.size(), 1u) << fleet;
    EXPECT_EQ(replies.got[0].error(), "fleet must be off, cached or fresh");
  }
  // Covers the decoding errors above as well: none of these calls sent progress or created the
  // data folder.
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(fs::exists(dir / "data"));
}

TEST_F(InsightsCommands, ReportRepliesTheDocumentAndThinnedProgress) {
  // The histories are one and two hours old, well inside the seven days asked for. The two calls
  // with different tags must yield separate sessions, which gives the six counted below.
  fx::write_histories(dir / "home", fx::now_ms() - 3600000, "a");
  fx::write_histories(dir / "home", fx::now_ms() - 7200000, "b");
  auto doc = full_report(R"({"range":{"kind":"days","days":7},"tz":"UTC"})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The order of the members is part of what is checked, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAtMs", "range", "rangeDays", "since", "until", "timezone", "totals", "daily",
                                            "weekly", "monthly", "byModel", "byProject", "byProvider", "heatmap",
                                            "sessions", "blocks", "burn", "cursor", "cursorPending", "patterns",
                                            "timing", "machines", "fleetPending", "activity", "machineId"}));
  EXPECT_EQ(doc["range"], (jsonio::Json{{"kind", "days"}, {"days", 7}}));
  EXPECT_EQ(doc["timezone"], "UTC");
  EXPECT_EQ(doc["sessions"].size(), 6u) << doc["sessions"].dump();
  EXPECT_EQ(doc["machines"].size(), 1u);
  EXPECT_FALSE(doc["fleetPending"].get<bool>());

  // Two transcript files of each agent: every report of those steps passes, first to last.
  std::map<std::string, std::set<std::uint64_t>> done;
  // Gathers the progress values seen for each step. Sets are used, so the order and any repeats of
  // the events are not checked.
  for (const auto& [name, payload] : events()) {
    EXPECT_EQ(name, "insights-progress");
    auto p = jsonio::parse(payload);
    ASSERT_TRUE(p) << payload;
    std::vector<std::string> members;
    for (const auto& [k, v] : p->items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"step", "done", "total"}));
    // The cursor step is left out of this check because it does not count the transcript files.
    if ((*p)["step"] != "cursor") {
      EXPECT_EQ((*p)["total"], 2u) << payload;
    }
    done[(*p)["step"].get<std::string>()].insert((*p)["done"].get<std::uint64_t>());
  }
  // With a total of 2 the stride is a single file, so thinning drops nothing and 0, 1 and 2 have
  // to arrive.
  EXPECT_EQ(done["claude"], (std::set<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(done["codex"], (std::set<std::uint64_t>{0, 1, 2}));
  EXPECT_FALSE(done.contains("cursor"));  // no fresh Cursor usage without `cursor`

  // Absent and null options are their defaults; a key that names no machine changes nothing.
  auto plain = report(R"({"range":{"kind":"days","days":7},"tz":"UTC"})");
  // Unknown members of `range` are ignored, and "off" equals leaving `fleet` out.
  EXPECT_EQ(report(R"({"range":{"kind":"days","days":7,"extra":1},"tz":"UTC","fleet":"off"})"), plain);
  EXPECT_EQ(report(R"({"range":{"kind":"days","days":7},"tz":"UTC","cursor":null,"fleet":null,"exclude":null})"),
            plain);
  EXPECT_EQ(report(R"({"range":{"kind":"days","days":7},"tz":"UTC","cursor":false,"exclude":["nobody"]})"), plain);
  // For cached and fresh just the sessions are compared, so other members of the report may differ
  // from the plain one.
  EXPECT_EQ(report(R"({"range":{"kind":"days","days":7},"tz":"UTC","fleet":"cached"})")["sessions"], plain["sessions"]);
  EXPECT_EQ(report(R"({"range":{"kind":"days","days":7},"tz":"UTC","fleet":"fresh"})")["sessions"], plain["sessions"]);
  // `days` belongs to another kind, so even a text there is neither refused nor echoed in the
  // reply's range.
  auto all = report(R"({"range":{"kind":"all","days":"ignored"},"tz":"UTC"})");
  EXPECT_EQ(all["range"], (jsonio::Json{{"kind", "all"}}));
  EXPECT_FALSE(all.contains("patternsRaw"));
}

TEST_F(InsightsCommands, ReportFailuresAreTheUsageSentences) {
  struct Case {
    std::string args, error;
  };
  // The second case gets as far as comparing its dates, so dates with dashes are accepted. The
  // third therefore fails on month 13 and not on its dashes, although the sentence names the form
  // without them.
  for (const auto& c : std::vector<Case>{
           {R"({"range":{"kind":"all"},"tz":"Mars/Base"})", "unknown timezone \"Mars/Base\""},
           {R"({"range":{"kind":"custom","since":"2025-02-01","until":"2025-01-01"},"tz":"UTC"})",
            "invalid date range: 2025-02-01 is after 2025-01-01"},
           {R"({"range":{"kind":"custom","since":"2025-13-01","until":"2025-12-31"},"tz":"UTC"})",
            "invalid date \"2025-13-01\": use YYYYMMDD"},
       })
    EXPECT_EQ(err(app.call("insights_report", c.args)), c.error) << c.args;
  // Overrides the fixture's variable until the end of this test. The folder does not exist, so the
  // report has no projects to find, and the error quotes the variable's value.
  ScopedEnv missing{"CLAUDE_CONFIG_DIR", (dir / "nowhere").string()};
  EXPECT_EQ(err(app.call("insights_report", R"({"range":{"kind":"all"}})")),
            "no Claude data dir with projects/ found in CLAUDE_CONFIG_DIR=\"" + (dir / "nowhere").string() + "\"");
}

TEST(InsightsProgress, StrideOfAHundredthWithFirstAndLast) {
  struct Case {
    std::uint64_t total;
    std::vector<std::uint64_t> passing;
  };
  // Lists 0, step, twice the step and so on up to total. The total itself is included just when it
  // is a multiple of the step.
  auto every = [](std::uint64_t total, std::uint64_t step) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t d = 0; d <= total; d += step) v.push_back(d);
    return v;
  };
  std::vector<std::uint64_t> odd = every(1000, 10);
  // The stride is the total divided by 100 in whole numbers, but at least 1. Totals of 150 and 199
  // still give 1 and pass every value, 200 gives 2, and 1005 gives 10. A total of 0 must pass its
  // single value without dividing by a stride of zero.
  for (const auto& c : std::vector<Case>{
           {0, {0}},
           {1, {0, 1}},
           {150, every(150, 1)},
           {199, every(199, 1)},
           {200, every(200, 2)},
           {1000, odd},
           {1005, [&] {
              // The multiples of 10 end at 1000, so 1005 passes solely because it is the last
              // value. Without that rule the page's progress would stop short of the end.
              auto v = every(1005, 10);
              v.push_back(1005);
              return v;
            }()},
       }) {
    std::vector<std::uint64_t> got;
    // Tries each possible count from 0 to the total, so a value that passes wrongly shows up as
    // well as one that is missing.
    for (std::uint64_t d = 0; d <= c.total; ++d)
      if (commands::insights::command::progress_passes(d, c.total)) got.push_back(d);
    EXPECT_EQ(got, c.passing) << c.total;
  }
}

TEST_F(InsightsCommands, ActivityIsStoredInCanonicalForm) {
  // The reply is a JSON string that holds the record's text, not the record itself, hence the
  // quotes around the braces.
  EXPECT_EQ(ok(app.call("activity_load")), "\"{}\"");  // no file yet
  EXPECT_EQ(ok(app.call("activity_save", R"({"json":"{}"})")), "null");
  EXPECT_EQ(read_file(dir / "data/activity.json"), "{}");
  // The folder and the file are open to their owner alone, whatever the umask of the test run
  // would have allowed.
  EXPECT_EQ(mode_of(dir / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "data/activity.json"), 0600u);
  EXPECT_EQ(ok(app.call("activity_load")), "\"{}\"");

  struct Case {
    std::string text, stored;
  };
  // Keys are sorted as text, so "10" comes before "9" and "+5" before "-3", and they keep their
  // spelling. Of a repeated key the last value stays, and whole numbers gain ".0". The edges that
  // are still accepted are here too: negative zero, ten numbers in an entry and the smallest
  // 64-bit key.
  for (const auto& c : std::vector<Case>{
           {R"({"9":[1],"10":[2]})", R"({"10":[2.0],"9":[1.0]})"},
           {R"({ "5" : [3, 0.5, 1e2] , "5" : [4] })", R"({"5":[4.0]})"},
           {R"({"+5":[],"-3":[-0.0]})", R"({"+5":[],"-3":[-0.0]})"},
           {R"({"1":[0,1,2,3,4,5,6,7,8,9]})", R"({"1":[0.0,1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0,9.0]})"},
           {R"({"-9223372036854775808":[1.25]})", R"({"-9223372036854775808":[1.25]})"},
       }) {
    // The record travels as text inside the arguments, so it is wrapped by the JSON writer, which
    // escapes its quotes.
    EXPECT_EQ(ok(app.call("activity_save", jsonio::compact(jsonio::Json{{"json", c.text}}))), "null") << c.text;
    EXPECT_EQ(read_file(dir / "data/activity.json"), c.stored) << c.text;
    EXPECT_EQ(ok(app.call("activity_load")), jsonio::string_literal(c.stored));
  }
}

TEST_F(InsightsCommands, ActivityRefusalsLeaveTheFileAlone) {
  // Puts a known record in place, so that the refusals below have something they could damage.
  ASSERT_EQ(ok(app.call("activity_save", R"({"json":"{\"1\":[1]}"})")), "null");
  const std::string shape = "activity must be an object of number arrays";
  // The two braces and the spaces make exactly 4194304 bytes, the largest text a save takes. One
  // more space is refused below, while this text is accepted.
  std::string at_limit = "{}" + std::string(4194304 - 2, ' ');
  // Three megabytes of whole numbers, each of which the canonical form writes with ".0": a file
  // longer than a save takes, which would read back as the empty record.
  std::string widening = "{";
  // A member takes 32 bytes here, and its ten numbers gain two bytes each, so it grows to 52.
  // Three million bytes thus become about 4.9 million, past the limit of 4194304. The size has to
  // be checked on the canonical form as well as on the text received.
  for (int h = 1000000; widening.size() < 3000000; ++h)
    widening += (widening.size() > 1 ? ",\"" : "\"") + std::to_string(h) + "\":[1,1,1,1,1,1,1,1,1,1]";
  widening += "}";
  struct Case {
    std::string text, error;
  };
  // A text that is not an object of number arrays gets the general sentence, as does 1e400, which
  // no double can hold. With the shape right, the failing entry is named: a sign without digits, a
  // key one above the largest 64-bit number, a negative value or an eleventh number. A quote
  // inside a key is escaped in the message.
  for (const auto& c : std::vector<Case>{
           {"[]", shape},
           {"{\"1\":[1]} x", shape},
           {"{\"1\":1}", shape},
           {"{\"1\":[\"1\"]}", shape},
           {"{\"1\":[1e400]}", shape},
           {"{\"1\":[1]", shape},
           {"{\"+\":[1]}", "bad activity entry \"+\""},
           {"{\"-\":[1]}", "bad activity entry \"-\""},
           {"{\"\":[1]}", "bad activity entry \"\""},
           {"{\"9223372036854775808\":[1]}", "bad activity entry \"9223372036854775808\""},
           {"{\"1\":[-1]}", "bad activity entry \"1\""},
           {"{\"1\":[0,1,2,3,4,5,6,7,8,9,10]}", "bad activity entry \"1\""},
           {"{\"a\\\"b\":[1]}", "bad activity entry \"a\\\"b\""},
           // the first failing key in ascending order is named
           {"{\"9\":[-1],\"10\":[-1]}", "bad activity entry \"10\""},
           {at_limit + " ", "activity too large"},
           {widening, "activity too large"},
       })
    EXPECT_EQ(err(app.call("activity_save", jsonio::compact(jsonio::Json{{"json", c.text}}))), c.error) << c.text;
  // After all the refusals the file still holds the first record in its canonical form.
  EXPECT_EQ(read_file(dir / "data/activity.json"), R"({"1":[1.0]})");
  EXPECT_EQ(ok(app.call("activity_save", jsonio::compact(jsonio::Json{{"json", at_limit}}))), "null");
  // The padding counts towards the limit but is not stored.
  EXPECT_EQ(read_file(dir / "data/activity.json"), "{}");

  EXPECT_EQ(err(app.call("activity_save", "{}")),
            "invalid args `json` for command `activity_save`: command activity_save missing required key json");
  EXPECT_EQ(err(app.call("activity_save", R"({"json":{}})")),
            "invalid args `json` for command `activity_save`: invalid type: map, expected a string");
  EXPECT_EQ(err(app.call("activity_save", R"({"json":null})")),
            "invalid args `json` for command `activity_save`: invalid type: null, expected a string");

  // A stored file that does not validate reads as the empty record.
  write_file(dir / "data/activity.json", R"({"1":[-1]})");
  // The file is valid JSON with a negative number in it, so loading must apply the rules of a save
  // and not just parse.
  EXPECT_EQ(ok(app.call("activity_load")), "\"{}\"");
  write_file(dir / "data/activity.json", "not json");
  EXPECT_EQ(ok(app.call("activity_load")), "\"{}\"");

  // A data folder that cannot be made: the system's text, nothing written.
  write_file(dir / "blocked", "a file");
  // The parent of this data folder is a regular file, so creating the folder fails with the
  // system's error 20. Loading from the same place still answers the empty record.
  ScopedEnv blocked{"VOSSALINE_HOME", (dir / "blocked/data").string()};
  EXPECT_EQ(err(app.call("activity_save", R"({"json":"{}"})")), "Not a directory (os error 20)");
  EXPECT_EQ(ok(app.call("activity_load")), "\"{}\"");
}

// A record as large as a save takes, already in canonical form: hundreds of thousands of hours,
// each written and read back as one member.
TEST_F(InsightsCommands, ActivityAtTheSizeLimitIsStoredAndReadBack) {
  std::vector<std::string> keys;
  // The keys run from 480000 to 879999, all six digits long, so their order as text is also their
  // order as numbers.
  for (std::int64_t h = 0; h < 400000; ++h) keys.push_back(std::to_string(480000 + h));
  std::sort(keys.begin(), keys.end());
  std::string text = "{";
  for (const auto& k : keys) {
    std::string member = (text.size() > 1 ? ",\"" : "\"") + k + "\":[0.5,2.5]";
    // The extra 1 keeps room for the closing brace, so the finished text can reach the limit but
    // not pass it. A member takes 19 bytes, so the loop stops after about 220000 of them, long
    // before the keys run out.
    if (text.size() + member.size() + 1 > 4194304) break;
    text += member;
  }
  text += "}";
  // Makes sure that the limit ended the loop: the space left is smaller than one more member, well
  // under 32 bytes.
  ASSERT_GT(text.size(), 4194304u - 32);
  EXPECT_EQ(ok(app.call("activity_save", jsonio::compact(jsonio::Json{{"json", text}}))), "null");
  // The numbers already have their fraction and the keys are sorted, so the canonical form is the
  // text itself, byte for byte.
  EXPECT_EQ(read_file(dir / "data/activity.json"), text);
  EXPECT_EQ(ok(app.call("activity_load")), jsonio::string_literal(text));
}

TEST_F(InsightsCommands, ActivityFolderIsMadeWithItsParents) {
  // None of the three folders exists yet. The missing parents must get the private mode too, not
  // just the last one.
  ScopedEnv deep{"VOSSALINE_HOME", (dir / "a/b/c").string()};
  ASSERT_EQ(ok(app.call("activity_save", R"({"json":"{\"2\":[2.5]}"})")), "null");
  for (auto p : {dir / "a", dir / "a/b", dir / "a/b/c"}) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_EQ(ok(app.call("activity_load")), R"("{\"2\":[2.5]}")");
}

TEST_F(InsightsCommands, TitlesOfTheRequestedConversations) {
  EXPECT_EQ(ok(app.call("agy_titles", R"({"ids":[]})")), "{}");  // no database
  // A missing database gives an empty object and not an error, even when a title was asked for.
  EXPECT_EQ(ok(app.call("agy_titles", R"({"ids":["x"]})")), "{}");
  // Conversation b has an empty title on purpose: it exists, but has nothing to show.
  fx::sql(dir / "home/.gemini/antigravity-cli/conversation_summaries.db",
          "create table conversation_summaries (conversation_id text primary key, title text);"
          "insert into conversation_summaries values ('a', 'Docs'), ('b', ''), ('c', 'Tests')");
  EXPECT_EQ(ok(app.call("agy_titles", R"({"ids":[]})")), "{}");
  // An empty title and an unknown id are both left out of the reply, so the page cannot tell them
  // apart.
  EXPECT_EQ(ok(app.call("agy_titles", R"({"ids":["b","z"]})")), "{}");
  // Four ids with a repeat and an unknown one give two titles.
  auto titles = jsonio::parse(ok(app.call("agy_titles", R"({"ids":["c","a","a","z"]})")));
  ASSERT_TRUE(titles);
  EXPECT_EQ(titles->size(), 2u);
  EXPECT_EQ((*titles)["a"], "Docs");
  EXPECT_EQ((*titles)["c"], "Tests");
  // A null inside the list is refused as a wrong type and is not skipped as an unknown id would
  // be.
  for (auto [args, error] : std::vector<std::pair<std::string, std::string>>{
           {"{}", "command agy_titles missing required key ids"},
           {R"({"ids":"a"})", "invalid type: string \"a\", expected a sequence"},
           {R"({"ids":["a",null]})", "invalid type: null, expected a string"},
       })
    EXPECT_EQ(err(app.call("agy_titles", args)), "invalid args `ids` for command `agy_titles`: " + error) << args;

  // Without HOME the database is looked for from the working folder.
  ScopedEnv unset{"HOME", std::nullopt};
  // Given no buffer, getcwd allocates one itself, which is why the path is freed below.
  char* previous = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir((dir / "home").c_str()), 0);
  // The reply is kept and compared only after the working folder is restored, so a wrong title
  // cannot leave later tests running in a folder that is about to be deleted.
  auto relative = ok(app.call("agy_titles", R"({"ids":["a"]})"));
  ASSERT_EQ(::chdir(previous), 0);
  std::free(previous);
  EXPECT_EQ(relative, R"({"a":"Docs"})");
}

}  // namespace
