/*
 * Checks the way from one transcript line to a priced entry. usage_line decides whether a line
 * counts and gives the parsed line with its time in milliseconds; priced turns that into an Entry
 * under a context holding the zone, the price table and the cost mode. read_file yields the
 * entries of a whole file, and the memo hands out the same list again while file and context stay
 * the same. Test lines are pasted together from raw strings, so that a refused line can differ
 * from a good one in just the rule under test.
 */
#include "core/usage/entry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/tempdir.h"
#include "core/usage/memo.h"
#include "core/usage/paths.h"
#include "core/usage/pricing.h"

namespace usage::entry {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// A usage line with the members accounting reads; `extra` goes inside the top-level object.
std::string line(std::string_view usage = R"("input_tokens":10,"output_tokens":20)",
                 std::string_view extra = "", std::string_view message_extra = "") {
  // The pieces are pasted in unchecked. extra and message_extra must each end in a comma because a
  // fixed member follows them, while usage must not, since its closing brace comes next.
  // message_extra lands ahead of the usage object, so a long text put there pushes the counts
  // towards the end of the line.
  return std::string(R"({"sessionId":"s1","timestamp":"2025-06-01T12:00:00.000Z","version":"1.0.7",)") +
         std::string(extra) + R"("message":{"id":"msg_1","model":"claude-sonnet-4",)" +
         std::string(message_extra) + R"("usage":{)" + std::string(usage) +
         R"(}},"requestId":"req_1"})";
}

TEST(UsageLine, AcceptsAPlainLine) {
  auto got = usage_line(line());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->line.message.usage.input_tokens, 10u);
  EXPECT_EQ(got->line.message.usage.output_tokens, 20u);
  // Noon UTC on 2025-06-01, in milliseconds since 1970.
  EXPECT_EQ(got->timestamp_ms, 1748779200000);
  EXPECT_EQ(got->line.request_id, "req_1");
  EXPECT_FALSE(got->line.is_sidechain);
}

// Counts must be whole and not negative. The text "usage":{ has to appear without a blank, so
// valid JSON with a space before the brace is skipped. A missing member may be fine where a null
// is not: cache_creation without its 1-hour count passes, with a null 5-minute count it does not.
TEST(UsageLine, SkipRules) {
  // Whether a null refuses the line depends on its key: under cwd, id, speed, isApiErrorMessage or
  // a token count it does, under parentUuid, isSidechain, stop_sequence or cache_creation it does
  // not. For model the depth matters too: a null directly in an element of iterations passes, one
  // array further down it refuses the line.
  struct Case {
    std::string text;
    bool accepted;
    const char* why;
  } cases[] = {
      {R"({"timestamp":"2025-06-01T12:00:00Z","message":{"usage": {"input_tokens":1,"output_tokens":1}}})", false,
       "blank between colon and brace"},
      {R"({"message":{"usage":{"input_tokens":1,"output_tokens":1}}})", false, "no timestamp"},
      {R"({"timestamp":"2025-06-01T12:00:00Z","usage":{"input_tokens":1,"output_tokens":1}})", false, "no message"},
      {line(R"("output_tokens":20)"), false, "no input_tokens"},
      {line(R"("input_tokens":10,"output_tokens":20)", R"("costUSD":3,)"), true, "integer costUSD"},
      {line(R"("input_tokens":10,"output_tokens":-1)"), false, "negative count"},
      {line(R"("input_tokens":10.5,"output_tokens":1)"), false, "fractional count"},
      {line(R"("input_tokens":10,"output_tokens":20,"cache_creation":null)"), true, "null cache_creation"},
      {line(R"("input_tokens":10,"output_tokens":20,"cache_read_input_tokens":null)"), false, "null cache read"},
      {line(R"("input_tokens":10,"output_tokens":20,"speed":"turbo")"), false, "unknown speed"},
      {line(R"("input_tokens":10,"output_tokens":20,"cache_creation":{"ephemeral_5m_input_tokens":null})"), false,
       "null 5-minute cache writes"},
      {line(R"("input_tokens":10,"output_tokens":20,"cache_creation":{"ephemeral_1h_input_tokens":"7"})"), false,
       "text 1-hour cache writes"},
      {line(R"("input_tokens":10,"output_tokens":20,"cache_creation":{"ephemeral_5m_input_tokens":3})"), true,
       "1-hour cache writes missing"},
      {line(R"("input_tokens":null,"output_tokens":20)"), false, "null input"},
      {line(R"("input_tokens":10,"output_tokens":true)"), false, "boolean output"},
      {line(R"("input_tokens":10,"output_tokens":20)", R"("cwd":null,)"), false, "null cwd"},
      {line(R"("input_tokens":10,"output_tokens":20)", "", R"("content":[{"type":"tool_use","id":null}],)"), false,
       "null id inside content"},
      {line(R"("input_tokens":10,"output_tokens":20,"iterations":[{"model":null}])"), true,
       "null model in an iteration"},
      {line(R"("input_tokens":10,"output_tokens":20,"iterations":[{"speed":null}])"), false,
       "null speed in an iteration"},
      {line(R"("input_tokens":10,"output_tokens":20,"iterations":[[{"model":null}]])"), false,
       "null model nested deeper than the iterations array"},
      {line(R"("input_tokens":10,"output_tokens":20)", R"("parentUuid":null,)"), true, "harmless null"},
      {line(R"("input_tokens":10,"output_tokens":20)", R"("isSidechain":null,)"), true, "null side-chain flag"},
      {line(R"("input_tokens":10,"output_tokens":20,"stop_sequence":null)"), true, "null stop sequence"},
      {line(R"("input_tokens":10,"output_tokens":20)", R"("cwd" :  null,)"), false, "null cwd after blanks"},
      {line(R"("input_tokens":10,"output_tokens":20)", R"("\u0063wd":null,)"), false, "null cwd, key escaped"},
      {line(R"("input_tokens":10,"output_tokens":20)", R"("c\u0077d":null,)"), false, "null cwd, escaped inside"},
      {line(R"("input_tokens":10,"output_tokens":20)", R"("isApiErrorMessage":null,)"), false, "null error flag"},
      {line(R"("input_tokens":10,"output_tokens":20)", R"("note":"\"cwd\":null",)"), true,
       "a forbidden null written inside a text"},
      {line(R"("input_tokens":10,"output_tokens":20)", R"("x\"cwd":null,)"), true,
       "null under a key that ends like a forbidden one"},
      {line(R"("input_tokens":10,"output_tokens":20)", R"("list":[null, null],)"), true, "null list elements"},
      {line(R"("input_tokens":10,"output_tokens":20)", R"("requestId":"",)"), false, "empty request id"},
      {line(R"("input_tokens":10,"output_tokens":20)", R"("sessionId":"",)"), false, "empty session id"},
  };
  // EXPECT lets the remaining cases run after a failure, and the message names the rule, as all
  // cases share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(usage_line(c.text).has_value(), c.accepted) << c.why << ": " << c.text;
}

TEST(UsageLine, VersionsTimestampsAndIds) {
  // sessionId and requestId are left out here, so the accepted versions also show that a line may
  // lack both.
  auto with_version = [](std::string_view v) {
    return std::string(R"({"timestamp":"2025-06-01T12:00:00Z","version":")") + std::string(v) +
           R"(","message":{"usage":{"input_tokens":1,"output_tokens":1}}})";
  };
  // Three numbers parted by dots are needed, and text may follow the digits of the third: 12.34.5x
  // passes, while 1.0.x has no digit there and fails.
  for (const char* ok : {"1.0.7", "1.0.7-beta", "12.34.5x"}) EXPECT_TRUE(usage_line(with_version(ok))) << ok;
  for (const char* bad : {"1.0", "1.0.x", "", "a.0.1", "1..1", "1.0."}) EXPECT_FALSE(usage_line(with_version(bad))) << bad;
  // A line with no version at all is accepted, though an empty version is not.
  EXPECT_TRUE(usage_line(R"({"timestamp":"2025-06-01T12:00:00Z","message":{"usage":{"input_tokens":1,"output_tokens":1}}})"));

  // Gives nullopt when the whole line was refused, so a bad timestamp shows up as a missing time.
  auto at = [](std::string_view ts) {
    auto got = usage_line(std::string(R"({"timestamp":")") + std::string(ts) +
                          R"(","message":{"usage":{"input_tokens":1,"output_tokens":1}}})");
    return got ? std::optional<std::int64_t>(got->timestamp_ms) : std::nullopt;
  };
  // Nine fraction digits come down to 123 milliseconds, and 14:00 at +02:00 is the same instant as
  // noon UTC. A time without a zone and a bare date are refused instead of being taken as UTC.
  EXPECT_EQ(at("2025-06-01T12:00:00.123456789Z"), 1748779200123);
  EXPECT_EQ(at("2025-06-01T14:00:00+02:00"), 1748779200000);
  EXPECT_EQ(at("2025-06-01T12:00:00"), std::nullopt);
  EXPECT_EQ(at("2025-06-01"), std::nullopt);

  // A missing request id is fine; an empty one is not (above).
  EXPECT_TRUE(usage_line(R"({"timestamp":"2025-06-01T12:00:00Z","message":{"id":"m","usage":{"input_tokens":1,"output_tokens":1}}})"));
  // The same holds for the message's id and model: either may be absent, as in the lines above,
  // but an empty text refuses the line.
  EXPECT_FALSE(usage_line(R"({"timestamp":"2025-06-01T12:00:00Z","message":{"id":"","usage":{"input_tokens":1,"output_tokens":1}}})"));
  EXPECT_FALSE(usage_line(R"({"timestamp":"2025-06-01T12:00:00Z","message":{"model":"","usage":{"input_tokens":1,"output_tokens":1}}})"));
}

TEST(UsageLine, AMessageCarriedInAProgressLine) {
  // A sub-agent's reply copied into the main transcript: "data"."message" holds the assistant's
  // line (with its own request id and time) or the message itself.
  const std::string reply =
      R"({"id":"msg_sub","model":"claude-haiku-4-5","role":"assistant","content":[{"type":"text","text":"done"}],)"
      R"("usage":{"input_tokens":30,"output_tokens":4,"iterations":[{"model":null}]}})";
  // The outer line is stamped 12:00:05, a second after the carried assistant line, and says
  // isSidechain false, so the checks can tell which of the two a value came from.
  auto progress = [](std::string_view type, std::string_view data) {
    return std::string(R"({"parentUuid":"u0","isSidechain":false,"type":")") + std::string(type) +
           R"(","sessionId":"s-main","version":"2.1.4","timestamp":"2025-06-01T12:00:05.000Z","data":)" +
           std::string(data) + R"(,"toolUseID":"t1","uuid":"u1"})";
  };
  const std::string assistant_line = R"({"type":"assistant","timestamp":"2025-06-01T12:00:04.000Z","requestId":"req_sub","message":)" + reply + "}";
  // The usage is found at data.message.message when a whole assistant line is carried and at
  // data.message when only the message is. The same data under type "user" is skipped, as is a
  // usage under another member such as note.
  struct Case {
    std::string text;
    std::optional<std::string> request;  // none: the line is skipped
    std::int64_t ms;
    const char* why;
  } cases[] = {
      {progress("progress", R"({"type":"agent_progress","agentId":"a1","message":)" + assistant_line + "}"),
       "req_sub", 1748779204000, "the assistant's line: its request id and time"},
      {progress("progress", R"({"message":{"type":"assistant","message":)" + reply + "}}"), "", 1748779205000,
       "the assistant's line without time or request id: the progress line's time"},
      {progress("progress", R"({"message":)" + reply + "}"), "", 1748779205000, "the message itself"},
      {progress("user", R"({"message":)" + assistant_line + "}"), std::nullopt, 0, "not a progress line"},
      {progress("progress", R"({"message":{"type":"assistant","message":{"id":"m","usage":{"output_tokens":1}}}})"),
       std::nullopt, 0, "a carried usage without input tokens"},
      {progress("progress", R"({"note":{"usage":{"input_tokens":1,"output_tokens":1}}})"), std::nullopt, 0,
       "no carried message"},
      {progress("progress", R"({"message":{"type":"assistant","message":{"id":null,"usage":{"input_tokens":1,"output_tokens":1}}}})"),
       std::nullopt, 0, "a null id in the carried message"},
  };
  for (const Case& c : cases) {
    auto got = usage_line(c.text);
    // ASSERT leaves the test on a mismatch. Both optionals are dereferenced further down, which is
    // valid only when they agree.
    ASSERT_EQ(got.has_value(), c.request.has_value()) << c.why;
    if (!got) continue;
    // An accepted case without a request id is written as "", which differs from nullopt, the mark
    // of a skipped line.
    EXPECT_EQ(got->line.request_id.value_or(""), *c.request) << c.why;
    EXPECT_EQ(got->timestamp_ms, c.ms) << c.why;
    EXPECT_EQ(got->line.message.id, "msg_sub") << c.why;
    EXPECT_EQ(got->line.message.model, "claude-haiku-4-5") << c.why;
    EXPECT_EQ(got->line.message.usage.input_tokens, 30u) << c.why;
    // The carried line names no session, so this one comes from the outer line.
    EXPECT_EQ(got->line.session_id, "s-main") << c.why;
    // Set although the outer line says false: a carried reply counts as side-chain work.
    EXPECT_TRUE(got->line.is_sidechain) << c.why;
  }
}

TEST(UsageLine, NestingLimit) {
  auto nested = [](int depth) {
    // Depth 100 gives 100 opening brackets and as many closing ones, a valid nested array. It sits
    // in a member unrelated to usage, which shows that the limit holds for the whole line: at 200
    // levels a good usage after it is lost as well.
    std::string deep(static_cast<std::size_t>(depth), '[');
    deep += std::string(static_cast<std::size_t>(depth), ']');
    return std::string(R"({"x":)") + deep +
           R"(,"timestamp":"2025-06-01T12:00:00Z","message":{"usage":{"input_tokens":1,"output_tokens":1}}})";
  };
  EXPECT_TRUE(usage_line(nested(100)));
  EXPECT_FALSE(usage_line(nested(200)));
}

// The price table is held by pointer and must outlive the context. max_line keeps its default
// here; a test that needs a lower bound sets it on the returned copy.
ReadContext utc_context(cost::Mode mode = cost::Mode::Auto) {
  return ReadContext{Zone::utc(), &pricing::embedded(), mode};
}

TEST(Priced, ModelNamesAndDays) {
  // In Calculate the costs below come from the tokens and the table, not from a logged value.
  auto ctx = utc_context(cost::Mode::Calculate);
  Origin origin{std::make_shared<const std::string>("s"), std::make_shared<const std::string>("p")};

  auto fast = usage_line(line(R"("input_tokens":1000,"output_tokens":1000,"speed":"fast")"));
  ASSERT_TRUE(fast);
  Entry e = priced(fast->line, fast->timestamp_ms, origin, ctx);
  // The fast speed becomes a suffix of model, while raw_model keeps the name as logged.
  EXPECT_EQ(e.model, "claude-sonnet-4-fast");
  EXPECT_EQ(e.raw_model, "claude-sonnet-4");
  EXPECT_NEAR(e.cost, 1000 * 3e-6 + 1000 * 15e-6, 1e-12);  // no fast multiplier for this row
  EXPECT_EQ(e.day, "2025-06-01");

  auto synthetic = usage_line(R"({"timestamp":"2025-06-01T23:30:00Z","message":{"model":"<synthetic>","usage":{"input_tokens":5,"output_tokens":5}}})");
  ASSERT_TRUE(synthetic);
  Entry s = priced(synthetic->line, synthetic->timestamp_ms, origin, ctx);
  // A synthetic message loses its model name and costs nothing, but is not flagged unpriced,
  // unlike the unknown model further down.
  EXPECT_TRUE(s.model.empty());
  EXPECT_EQ(s.cost, 0.0);
  EXPECT_FALSE(s.unpriced);

  // 23:30 UTC is already the next day in a zone an hour or more ahead of UTC.
  auto berlin = timezone(std::string("Europe/Berlin"));
  ASSERT_TRUE(berlin);
  ReadContext ahead{*berlin, &pricing::embedded(), cost::Mode::Auto};
  // Berlin is at +02:00 in June, so 23:30 UTC is 01:30 on the 2nd there. The day is settled in
  // priced from the context's zone, so an entry made for one zone may carry the wrong day for
  // another.
  EXPECT_EQ(priced(synthetic->line, synthetic->timestamp_ms, origin, ahead).day, "2025-06-02");
  EXPECT_EQ(priced(synthetic->line, synthetic->timestamp_ms, origin, ctx).day, "2025-06-01");

  auto unknown = usage_line(R"({"timestamp":"2025-06-01T12:00:00Z","message":{"model":"mystery-9","usage":{"input_tokens":5,"output_tokens":5}}})");
  Entry u = priced(unknown->line, unknown->timestamp_ms, origin, ctx);
  // An unknown model still gives an entry. Its cost of 0 looks like a free one, so only the flag
  // tells a caller that the price is missing.
  EXPECT_TRUE(u.unpriced);
  EXPECT_EQ(u.cost, 0.0);
  EXPECT_EQ(u.raw_model, "mystery-9");
}

TEST(ReadFile, LinesAndEndings) {
  TempDir dir;
  std::string a = line();
  std::string b = line(R"("input_tokens":1,"output_tokens":2)");
  // Two of the four lines count. The first has no usage, the second ends in CR LF, the third holds
  // the usage marker but is not JSON, and the last has no newline after it.
  write_file(dir / "t.jsonl", "{\"type\":\"user\"}\n" + a + "\r\n" + "not json \"usage\":{\n" + b);
  paths::Transcript t{dir / "t.jsonl", "sess", "proj"};
  Entries got = read_file(t, utc_context());
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].usage.input_tokens, 10u);
  EXPECT_EQ(got.entries[1].usage.input_tokens, 1u);
  EXPECT_EQ(got.entries[0].message_id, "msg_1");
  // session_id is the one written in the line, while the transcript's session and project go into
  // the origin. The entries of a file point to one origin, as the pointer comparison below shows.
  EXPECT_EQ(got.entries[0].session_id, "s1");
  EXPECT_EQ(*got.entries[0].origin->session, "sess");
  EXPECT_EQ(*got.entries[0].origin->project, "proj");
  EXPECT_EQ(got.entries[0].origin, got.entries[1].origin);

  // A missing file reads as an empty list, not as an error.
  EXPECT_TRUE(read_file(paths::Transcript{dir / "missing.jsonl", "s", "p"}, utc_context()).entries.empty());
}

TEST(ReadFile, LongLinesAcrossReadChunks) {
  TempDir dir;
  std::string filler(300 * 1024, 'x');
  // The filler stands before the usage, so the counts can be read only once the 300 KiB line has
  // been put together whole. The second long line has no usage and must be passed over without
  // losing the short line after it.
  std::string big = line(R"("input_tokens":7,"output_tokens":20)", "", R"("content":")" + filler + R"(",)");
  write_file(dir / "t.jsonl", big + "\n" + "{\"noise\":\"" + filler + "\"}\n" + line());
  Entries got = read_file(paths::Transcript{dir / "t.jsonl", "s", "p"}, utc_context());
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].usage.input_tokens, 7u);
}

// A line past the reader's bound, however it is made (a run of NUL bytes left by a crash, a
// usage line padded past it), is skipped; the records around it still count.
TEST(ReadFile, SkipsLinesPastTheBound) {
  TempDir dir;
  ReadContext bounded = utc_context();
  // The NUL runs (204800 bytes) and the padded line (over 8192) exceed this bound, while a plain
  // line() stays well under it.
  bounded.max_line = 4096;
  std::string nuls(200 * 1024, '\0');
  std::string padded = line(R"("input_tokens":7,"output_tokens":20)", "", R"("content":")" + std::string(8192, 'x') + R"(",)");
  // The last NUL run has no newline after it, so skipping must also stop at the end of the file.
  write_file(dir / "t.jsonl", line(R"("input_tokens":1,"output_tokens":2)") + "\n" + nuls + "\n" + padded + "\n" +
                                  line(R"("input_tokens":3,"output_tokens":4)") + "\n" + nuls);
  Entries got = read_file(paths::Transcript{dir / "t.jsonl", "s", "p"}, bounded);
  // Skipping ends at the next newline: the record right after the padded line is still read from
  // its start.
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].usage.input_tokens, 1u);
  EXPECT_EQ(got.entries[1].usage.input_tokens, 3u);
  // Without the bound the padded line counts too.
  EXPECT_EQ(read_file(paths::Transcript{dir / "t.jsonl", "s", "p"}, utc_context()).entries.size(), 3u);
}

TEST(Memo, SharesUnchangedFilesAndRereadsChangedOnes) {
  TempDir dir;
  auto path = dir / "m.jsonl";
  write_file(path, line() + "\n");
  paths::Transcript t{path, "s", "p"};
  auto first = memo::read_file(t, utc_context());
  auto again = memo::read_file(t, utc_context());
  // Both results are still held, so equal addresses mean one shared list. Likewise an unequal
  // address below means another list, not memory used again.
  EXPECT_EQ(first.get(), again.get());
  // Costs depend on the mode, so a list made in Auto cannot serve a Calculate caller.
  EXPECT_NE(memo::read_file(t, utc_context(cost::Mode::Calculate)).get(), first.get());
  auto berlin = *timezone(std::string("Europe/Berlin"));
  auto zoned = memo::read_file(t, ReadContext{berlin, &pricing::embedded(), cost::Mode::Calculate});
  EXPECT_NE(zoned.get(), first.get());
  // The added line changes the file's size. The memo must then build a new list and leave the old
  // one alone, because first still refers to it.
  write_file(path, line() + "\n" + line(R"("input_tokens":1,"output_tokens":1)") + "\n");
  auto changed = memo::read_file(t, utc_context());
  EXPECT_EQ(changed->entries.size(), 2u);
  EXPECT_EQ(first->entries.size(), 1u);  // a caller keeps its list
  // Put in its place, a copy of the same size that keeps the old modification time (cp -p,
  // rsync -t) is read again.
  const auto modified = std::filesystem::last_write_time(path);
  // Only one digit differs from the file now at path, 7 in place of 1, so both have the same
  // number of bytes.
  write_file(dir / "copy", line() + "\n" + line(R"("input_tokens":7,"output_tokens":1)") + "\n");
  // Must come after the write, which gives the copy a new modification time of its own.
  std::filesystem::last_write_time(dir / "copy", modified);
  // Size and modification time now match those of the replaced file, so the memo has to notice the
  // change by something else. Otherwise it would return the earlier list, with 1 input token in
  // its second entry.
  std::filesystem::rename(dir / "copy", path);
  auto copied = memo::read_file(t, utc_context());
  ASSERT_EQ(copied->entries.size(), 2u);
  EXPECT_EQ(copied->entries[1].usage.input_tokens, 7u);

  // An empty argument leaves nothing in the memo, so the count is 0 whatever was read before.
  memo::evict({});
  EXPECT_EQ(memo::claude_size(), 0u);
}

}  // namespace
}  // namespace usage::entry
