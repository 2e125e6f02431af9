// Claude Code writes one response in several shapes: through Bedrock a line per content block
// with the same message id and no request id, and a sub-agent's reply both in the sub-agent's own
// transcript and, copied, in a progress line of the main one. The usage report and insights
// count each response once, and agree.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/insights/insights.h"
#include "tests/integration/insights/fixture.h"
#include "tests/support/tempdir.h"
#include "core/usage/report.h"

namespace claude_shapes {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;
namespace fx = insights_fixture;

constexpr std::int64_t HOUR = 3'600'000;

std::string usage_of(int input, int output, int cache_read) {
  return R"("usage":{"input_tokens":)" + std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) +
         R"(,"cache_creation_input_tokens":0,"cache_read_input_tokens":)" + std::to_string(cache_read) + "}";
}

std::string message(const std::string& id, const std::string& usage) {
  return R"({"id":")" + id + R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
         R"("content":[{"type":"text","text":"ok"}],)" + usage + "}";
}

// An assistant line; `request` empty: none, as through Bedrock.
std::string assistant(const std::string& session, std::int64_t ms, const std::string& id, const std::string& request,
                      const std::string& usage, bool side = false) {
  std::string r = request.empty() ? "" : R"("requestId":")" + request + R"(",)";
  return R"({"parentUuid":null,"isSidechain":)" + std::string(side ? "true" : "false") +
         R"(,"type":"assistant","sessionId":")" + session + R"(","version":"2.1.3","timestamp":")" + fx::iso(ms) +
         R"(",)" + r + R"("message":)" + message(id, usage) + "}\n";
}

// A progress line of the main transcript carrying a sub-agent's reply: the assistant's line, or
// with `bare` the message alone.
std::string progress(const std::string& session, std::int64_t ms, const std::string& id, const std::string& request,
                     const std::string& usage, bool bare) {
  std::string carried = bare ? message(id, usage)
                             : R"({"type":"assistant","timestamp":")" + fx::iso(ms - 500) + R"(","requestId":")" +
                                   request + R"(","message":)" + message(id, usage) + "}";
  return R"({"parentUuid":"p1","isSidechain":false,"type":"progress","sessionId":")" + session +
         R"(","version":"2.1.3","timestamp":")" + fx::iso(ms) +
         R"(","data":{"type":"agent_progress","agentId":"a7","message":)" + carried +
         R"(},"toolUseID":"toolu_1","parentToolUseID":"toolu_1","uuid":"u9"})" "\n";
}

class ClaudeShapes : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv claude{"CLAUDE_CONFIG_DIR", (dir / "home/.claude").string()};
  ScopedEnv codex{"CODEX_HOME", (dir / "home/.codex").string()};
  ScopedEnv keys{"VOSSALINE_SSH_DIR", (dir / "keys").string()};
  ScopedEnv tz{"TZ", "UTC"};
  const std::int64_t at = fx::now_ms() - 5 * HOUR;
  const fs::path project = dir / "home/.claude/projects/-src-app";

  // Both reports' token total and cost.
  struct Figures {
    std::uint64_t tokens = 0;
    double cost = 0;
  };
  Figures usage_report() const {
    usage::Options o;
    o.timezone = "UTC";
    o.source = usage::Source::Claude;
    auto r = usage::make_report(o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? Figures{r->totals.tokens.total, r->totals.total_cost} : Figures{};
  }
  Figures insights_report() const {
    auto doc = insights::report_local(insights::Range::all(), "UTC", dir / "data", false, {}, true);
    EXPECT_TRUE(doc) << (doc ? "" : doc.error().message());
    return doc ? Figures{doc->usage.totals.tokens.total, doc->usage.totals.cost} : Figures{};
  }
  void expect_both(std::uint64_t tokens, const char* why) const {
    Figures u = usage_report(), i = insights_report();
    EXPECT_EQ(u.tokens, tokens) << why;
    EXPECT_EQ(i.tokens, tokens) << why;
    EXPECT_GT(u.cost, 0.0) << why;
    EXPECT_DOUBLE_EQ(i.cost, u.cost) << why;
  }
};

TEST_F(ClaudeShapes, ABedrockResponseCountsOnce) {
  // Three content blocks of one response, each with the whole usage, then another response.
  const std::string big = usage_of(100, 50, 1000), small = usage_of(3, 2, 0);
  write_file(project / "bed.jsonl", assistant("bed", at, "msg_bdrk_01A", "", big) +
                                        assistant("bed", at + 800, "msg_bdrk_01A", "", big) +
                                        assistant("bed", at + 1900, "msg_bdrk_01A", "", big) +
                                        assistant("bed", at + 4000, "msg_bdrk_01B", "", small));
  expect_both(1150 + 5, "one response of three lines and one of one");
  const Figures one = usage_report();

  // The same response in a transcript of another session is that session's own.
  write_file(project / "other.jsonl", assistant("other", at, "msg_bdrk_01A", "", big));
  expect_both(2 * 1150 + 5, "the same message id in another session");
  EXPECT_GT(usage_report().cost, one.cost);
}

TEST_F(ClaudeShapes, ASubAgentsReplyInAProgressLineCountsOnce) {
  // The main transcript: its own response and two sub-agent replies copied into progress lines,
  // one as the assistant's line and one as the bare message. The sub-agent's transcript holds
  // the first reply only (the second's was pruned).
  const std::string mine = usage_of(10, 5, 0), first = usage_of(30, 4, 200), second = usage_of(20, 2, 0);
  write_file(project / "main.jsonl", assistant("main", at, "msg_main", "req_main", mine) +
                                         progress("main", at + 2000, "msg_sub1", "req_sub1", first, false) +
                                         progress("main", at + 3000, "msg_sub1", "req_sub1", first, false) +
                                         progress("main", at + 4000, "msg_sub2", "", second, true));
  const std::uint64_t all = 15 + 234 + 22;
  expect_both(all, "without the sub-agent's transcript");

  write_file(project / "main/subagents/agent-a7.jsonl",
             assistant("main", at + 1500, "msg_sub1", "req_sub1", first, true));
  expect_both(all, "with the sub-agent's transcript");
}

}  // namespace claude_shapes
