// `assistant_stream` and `assistant_cancel` through the dispatcher: answered at once, the events
// each stream sends, and the registry of running request ids. Keys in the real keyring; the
// provider is a local HTTPS stand-in.
#include <gtest/gtest.h>

#include "core/accounts/keychain.h"
#include "core/assistant/vendor.h"
#include "tests/fakes/https/server.h"
#include "tests/desktop/harness.h"
#include "core/jsonio.h"
#include "tests/support/keyring_session.h"
#include "tests/support/tempdir.h"

namespace {

using harness::App;
using testing_support::ScopedEnv;
using namespace std::chrono_literals;

using harness::err;
using harness::ok;
using harness::js;

// Runs streams against a local server. Members are built in the order they are declared and
// destroyed in reverse: the server must exist before its URL goes into the environment, and both
// before a stream starts.
class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::KeyringSession::shared();
    ASSERT_TRUE(accounts::keychain::write("Vossaline Assistant", "openai", "sk-desktop-12345678"));
  }
  // The keyring session is shared, so the key must not stay behind for later tests.
  void TearDown() override { (void)assistant::remove_key(assistant::Vendor::openai); }

  // `body` is spliced in as raw JSON, so a caller can send one that is no object. A result of
  // `null` means the stream was accepted; how it went comes later through events.
  std::string start(const std::string& id, const std::string& body = R"({"model":"m"})") {
    return ok(app.call("assistant_stream", R"({"provider":"openai","requestId":)" + js(id) + R"(,"body":)" + body + "}"));
  }
  // The events of one request, in order, as "name payload" lines.
  std::vector<std::string> events_of(const std::string& id) {
    std::vector<std::string> out;
    std::lock_guard lock(app.emitter.mutex);
    // A chunk or a failed end has more fields after the id, a successful end has none, so both
    // forms are matched. The closing quote in `js(id)` keeps `s1` from matching `s10`.
    for (const auto& [name, payload] : app.emitter.events)
      if (payload.starts_with("{\"request_id\":" + js(id) + ",") || payload == "{\"request_id\":" + js(id) + "}")
        out.push_back(name + " " + payload);
    return out;
  }
  std::size_t dones() {
    std::lock_guard lock(app.emitter.mutex);
    std::size_t n = 0;
    for (const auto& e : app.emitter.events) n += e.first == "assistant-done";
    return n;
  }

  ScopedEnv keychain{"VOSSALINE_KEYCHAIN", std::nullopt};
  fakes::HttpsServer server{[](const fakes::Seen&) { return fakes::Reply{}; }};
  void serve(fakes::Reply r) {
    // The handler keeps the reply and returns a copy for each request, so one reply can serve many
    // streams.
    server.set_handler([r = std::move(r)](const fakes::Seen&) { return r; });
  }
  ScopedEnv url{"QUILLMORE_ASSISTANT_OPENAI_URL", server.url()};
  App app;  // destroyed before the server: streams have ended by then
};

TEST_F(Stream, ChunksThenOneDoneToEveryWindow) {
  auto sse = fakes::sse_reply("openai", {"Hi", " there"});
  fakes::Reply reply;
  // The pieces are cut without regard to line ends, so the stream has to join them before its
  // events can match `sse.data` one to one.
  reply.chunks = fakes::chunked(sse.body, {7, 30}, 1ms);
  serve(reply);
  EXPECT_EQ(start("r1"), "null");
  app.emitter.wait("assistant-done", 1);
  std::vector<std::string> expected;
  for (const auto& d : sse.data)
    expected.push_back("assistant-chunk {\"request_id\":\"r1\",\"data\":" + js(d) + "}");
  expected.push_back("assistant-done {\"request_id\":\"r1\"}");
  EXPECT_EQ(events_of("r1"), expected);
  std::lock_guard lock(app.emitter.mutex);
  for (bool all : app.emitter.to_all) EXPECT_TRUE(all);
  // The id must be out of the registry by the time its done event can be seen; a caller that
  // reuses an id after that event depends on this order.
  EXPECT_TRUE(app.streams.running.empty());
}

TEST_F(Stream, RefusedCallsLeaveNothingBehind) {
  struct Case {
    std::string args, error;
  };
  const Case cases[] = {
      {R"({"provider":"OpenAI","requestId":"x","body":{}})", "Unknown assistant provider"},
      {R"({"provider":"openai","requestId":"","body":{}})", "Bad request id"},
      {R"({"provider":"openai","requestId":)" + js(std::string(129, 'r')) + R"(,"body":{}})", "Bad request id"},
      {R"({"provider":"openai","requestId":)" + js([] {
         // The limit counts bytes: 43 of these signs are few characters, but at 3 bytes each they
         // make 129, one over the 128 allowed.
         std::string s;
         for (int i = 0; i < 43; ++i) s += "\u20ac";
         return s;
       }()) + R"(,"body":{}})",
       "Bad request id"},
      {R"({"provider":"openai","body":{}})",
       "invalid args `requestId` for command `assistant_stream`: command assistant_stream missing required key requestId"},
      {R"({"provider":"openai","requestId":7,"body":{}})",
       "invalid args `requestId` for command `assistant_stream`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(app.call("assistant_stream", c.args)), c.error) << c.args;
  EXPECT_EQ(ok(app.call("assistant_cancel", R"({"requestId":"never"})")), "null");
  std::lock_guard lock(app.emitter.mutex);
  EXPECT_TRUE(app.emitter.events.empty());
  EXPECT_TRUE(app.streams.running.empty());
  // Refusals come before any request to the provider.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Stream, ARunningIdIsRefusedUntilItsDoneAndCancelStopsIt) {
  fakes::Reply slow;
  slow.chunks = fakes::chunked("data: 1\n", {});
  // Left alone this reply takes about 5 seconds (100 pieces, 50 ms apart), so the stream is still
  // running when the second start and the cancel arrive.
  for (int i = 0; i < 100; ++i) slow.chunks.push_back({"data: more\n", 50ms});
  serve(slow);
  const std::string id(128, 'q');  // the longest id
  EXPECT_EQ(start(id), "null");
  app.emitter.wait("assistant-chunk", 1);
  EXPECT_EQ(err(app.call("assistant_stream", R"({"provider":"openai","requestId":)" + js(id) + R"(,"body":{}})")),
            "Request id already streaming");
  EXPECT_EQ(ok(app.call("assistant_cancel", R"({"requestId":)" + js(id) + "}")), "null");
  app.emitter.wait("assistant-done", 1);
  auto events = events_of(id);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), "assistant-done {\"request_id\":" + js(id) + ",\"error\":\"cancelled\"}");
  // The reply holds 101 data lines, so fewer than 50 events shows that the cancel cut it short.
  EXPECT_LT(events.size(), 50u);

  // The id is free again once its end was sent; a body that is not an object ends through the
  // event, not as the command's error.
  EXPECT_EQ(start(id, R"("just text")"), "null");
  // The count covers the whole test, so the cancelled stream's end is the first of the two.
  app.emitter.wait("assistant-done", 2);
  EXPECT_EQ(events_of(id).back(),
            "assistant-done {\"request_id\":" + js(id) + ",\"error\":\"Assistant request must be a JSON object\"}");
}

TEST_F(Stream, ManyStreamsAtOnceKeepTheirOwnLines) {
  auto sse = fakes::sse_reply("openai", {"a", "b", "c"});
  fakes::Reply reply;
  reply.chunks = fakes::chunked(sse.body, {11, 11, 11}, 2ms);
  serve(reply);
  const int n = 12;
  for (int i = 0; i < n; ++i) EXPECT_EQ(start("s" + std::to_string(i)), "null");
  app.emitter.wait("assistant-done", n);
  for (int i = 0; i < n; ++i) {
    auto events = events_of("s" + std::to_string(i));
    ASSERT_EQ(events.size(), sse.data.size() + 1) << i;
    EXPECT_EQ(events.back(), "assistant-done {\"request_id\":\"s" + std::to_string(i) + "\"}");
  }
  // The wait above shows that 12 ends came, this that there were no more.
  EXPECT_EQ(dones(), std::size_t(n));
}

}  // namespace
