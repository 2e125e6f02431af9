// Streamed chats against a local HTTPS stand-in for each provider, keys in the real keyring: what
// is sent, the data lines handed on however the reply is cut into chunks, and every way a stream
// ends.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/accounts/keychain.h"
#include "core/assistant/vendor.h"
#include "core/assistant/stream.h"
#include "tests/core/assistant/fixture.h"
#include "tests/fakes/https/server.h"
#include "core/jsonio.h"
#include "tests/support/keyring_session.h"
#include "tests/support/tempdir.h"

namespace {

using namespace assistant;
using namespace assistant_tests;
using testing_support::ScopedEnv;
using namespace std::chrono_literals;

const std::string KEY = "sk-test-key-0123456789";

struct Outcome {
  std::vector<std::string> data;
  std::optional<std::string> error;
};

class Streams : public ::testing::Test, protected ProviderFake {
 protected:
  void SetUp() override {
    testing_support::KeyringSession::shared();
    for (auto p : VENDORS) ASSERT_TRUE(accounts::keychain::write(KEY_SERVICE, id(p), KEY));
  }
  void TearDown() override {
    for (auto p : VENDORS) (void)remove_key(p);
  }

  // Runs one stream; `cancel_after` sets the cancel flag once that many payloads have arrived.
  Outcome run(Vendor p, const jsonio::Json& body, std::size_t cancel_after = 0) {
    Outcome out;
    std::atomic<bool> cancel{false};
    out.error = stream::run(p, body, cancel, [&](std::string_view payload) {
      out.data.emplace_back(payload);
      if (out.data.size() == cancel_after) cancel = true;
    });
    return out;
  }

  jsonio::Json request = jsonio::parse(R"({"model":"m","stream":false,"messages":[{"role":"user","content":"hi"}],"max_tokens":5})").value();
};

TEST_F(Streams, EachProviderGetsItsPathHeadersAndASortedStreamingBody) {
  struct Case {
    Vendor p;
    std::string path, auth_header, auth_value;
  };
  const Case cases[] = {
      {Vendor::anthropic, "/v1/messages", "x-api-key", KEY},
      {Vendor::openai, "/v1/chat/completions", "authorization", "Bearer " + KEY},
      {Vendor::openrouter, "/api/v1/chat/completions", "authorization", "Bearer " + KEY},
  };
  for (const auto& c : cases) {
    auto sse = fakes::sse_reply(std::string(id(c.p)), {"Hel", "lo \"you\"", ""});
    fakes::Reply reply;
    reply.chunks = fakes::chunked(sse.body, {});
    serve(reply);
    auto out = run(c.p, request);
    EXPECT_FALSE(out.error) << *out.error;
    EXPECT_EQ(out.data, sse.data) << id(c.p);
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, c.path);
    EXPECT_EQ(seen.headers.at(c.auth_header), c.auth_value);
    EXPECT_EQ(seen.headers.at("content-type"), "application/json");
    EXPECT_EQ(seen.headers.at("accept"), "text/event-stream");
    EXPECT_EQ(seen.headers.count("expect"), 0u);
    EXPECT_EQ(seen.headers.count("anthropic-version"), c.p == Vendor::anthropic ? 1u : 0u);
    EXPECT_EQ(seen.body,
              R"({"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true})");
  }
}

TEST_F(Streams, LinesComeThroughWhateverTheChunksAndGaps) {
  // CR LF endings, a CR or LF alone at a chunk's edge, a last line without LF, one blank dropped.
  const std::string body = "event: e\r\ndata:word\r\n\r\ndata:  two\r\n: note\ndata:\r\nid: 7\ndata: tail";
  const std::vector<std::string> expected = {"word", " two", "", "tail"};
  std::mt19937 rng(103);
  std::vector<std::vector<std::size_t>> plans = {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                                 {16, 1, 8192}};
  for (int i = 0; i < 6; ++i) {
    std::vector<std::size_t> sizes;
    for (int k = 0; k < 12; ++k) sizes.push_back(1 + rng() % 9);
    plans.push_back(sizes);
  }
  for (const auto& sizes : plans) {
    fakes::Reply reply;
    reply.chunks = fakes::chunked(body, sizes, 2ms);
    serve(reply);
    auto out = run(Vendor::openai, request);
    EXPECT_FALSE(out.error) << *out.error;
    EXPECT_EQ(out.data, expected);
  }
}

TEST_F(Streams, EveryEndingHasItsMessage) {
  const std::string line4m = "data:" + std::string(4194304 - 6, 'x') + "\n";
  struct Case {
    std::string name;
    fakes::Reply reply;
    std::vector<std::string> data;  // payloads handed on before the end
    std::optional<std::string> error;
  };
  auto streamed = [](std::string body, bool reset = false) {
    fakes::Reply r;
    r.chunks = fakes::chunked(body, {5000, 3});
    r.reset = reset;
    return r;
  };
  const Case cases[] = {
      {"no data lines", streamed(": only comments\n\nevent: x\n"), {}, std::nullopt},
      {"empty body", fakes::Reply{200, "", {}}, {}, std::nullopt},
      {"rejected key", fakes::Reply{401, R"({"error":{"message":"bad"}})", {}}, {},
       "OpenAI didn\u2019t accept this key. Check it and paste again."},
      {"forbidden", fakes::Reply{403, "", {}}, {}, "OpenAI didn\u2019t accept this key. Check it and paste again."},
      {"provider error", fakes::Reply{500, R"({"error":{"message":"key )" + KEY + R"( is over quota"}})", {}}, {},
       "OpenAI error 500: key \u2026 is over quota"},
      {"error without message", fakes::Reply{429, "slow", {}}, {}, "OpenAI error 429"},
      {"redirect", fakes::Reply{301, "", {{"Location", "https://127.0.0.1:1/"}}}, {}, "OpenAI error 301"},
      {"reset mid-body", streamed("data: a\ndata: b\ndata: c", true), {"a", "b"}, "OpenAI stream broke off"},
      {"line of 4 MiB", streamed(line4m + "data: after\n"), {std::string(4194304 - 6, 'x'), "after"}, std::nullopt},
      {"line over 4 MiB", streamed("data: a\nx" + line4m), {"a"}, "Assistant reply too large"},
      {"not UTF-8", streamed("data: a\ndata: \xc3\x28\ndata: c\n"), {"a"}, "Assistant reply is unreadable"},
  };
  for (const auto& c : cases) {
    serve(c.reply);
    auto out = run(Vendor::openai, request);
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_EQ(out.data.size(), c.data.size()) << c.name;
    if (out.data.size() == c.data.size()) {
      EXPECT_TRUE(out.data == c.data) << c.name;
    }
  }
}

TEST_F(Streams, TheKeyNeverComesBackInALine) {
  // A provider that repeats the key in a reply's lines, in an error event or in the text, cut at
  // every byte or not: the page gets the lines with the key masked.
  const std::string body = "data: {\"choices\":[{\"delta\":{\"content\":\"" + KEY + "\"}}]}\n" +
                           "data: {\"error\":{\"message\":\"key " + KEY + " (" + KEY + ") is over quota\"}}\n" +
                           "data: " + KEY.substr(0, 7) + " stays\n";
  const std::vector<std::string> expected = {
      "{\"choices\":[{\"delta\":{\"content\":\"\u2026\"}}]}",
      "{\"error\":{\"message\":\"key \u2026 (\u2026) is over quota\"}}",
      KEY.substr(0, 7) + " stays",
  };
  for (std::size_t size : {std::size_t{1}, std::size_t{8192}}) {
    fakes::Reply reply;
    reply.chunks = fakes::chunked(body, std::vector<std::size_t>(size == 1 ? body.size() : 1, size));
    serve(reply);
    auto out = run(Vendor::openai, request);
    EXPECT_FALSE(out.error) << *out.error;
    EXPECT_EQ(out.data, expected) << "chunks of " << size;
  }
}

TEST_F(Streams, RequestsThatNeverLeaveThisMachine) {
  auto before = server.requests().size();
  for (auto body : {jsonio::Json("text"), jsonio::Json::array({1}), jsonio::Json(nullptr)})
    EXPECT_EQ(run(Vendor::anthropic, body).error, "Assistant request must be a JSON object");
  ASSERT_TRUE(remove_key(Vendor::openrouter));
  EXPECT_EQ(run(Vendor::openrouter, request).error, "No OpenRouter key saved");
  EXPECT_EQ(server.requests().size(), before);
  ScopedEnv gone(env_of(Vendor::openai), "https://127.0.0.1:1");
  EXPECT_EQ(run(Vendor::openai, request).error, "OpenAI is unreachable");
}

TEST_F(Streams, CancelIsSeenOnlyAtTheCheckPoints) {
  fakes::Reply reply;
  reply.chunks = fakes::chunked("data: 1\ndata: 2\ndata: 3\n", {8, 8, 8}, 20ms);
  serve(reply);
  // Set while the first line is handed on: nothing after it.
  auto out = run(Vendor::openai, request, 1);
  EXPECT_EQ(out.error, "cancelled");
  EXPECT_EQ(out.data, std::vector<std::string>{"1"});
  // Set after the last line: the check after it still ends the stream as cancelled.
  out = run(Vendor::openai, request, 3);
  EXPECT_EQ(out.error, "cancelled");
  EXPECT_EQ(out.data.size(), 3u);

  // Set while the head is awaited (the server sets it before it answers): seen once the reply
  // is accepted, before any line.
  std::atomic<bool> cancel{false};
  server.set_handler([&cancel, reply](const fakes::Seen&) {
    cancel = true;
    return reply;
  });
  std::vector<std::string> data;
  auto error = stream::run(Vendor::openai, request, cancel, [&](std::string_view p) { data.emplace_back(p); });
  EXPECT_EQ(error, "cancelled");
  EXPECT_TRUE(data.empty());
}

}  // namespace
