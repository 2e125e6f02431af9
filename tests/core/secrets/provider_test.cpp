/*
 * Checks how provider answers become results, first through build() alone and then over a real
 * HTTPS exchange with execute_at(). The table tests feed bodies to build() and expect either an
 * exact, reduced JSON text or "upstream_invalid". The exchange test runs a loopback server,
 * inspects the request it received, and then changes the server's reply to tell the error words
 * apart.
 */
#include <gtest/gtest.h>

#include "tests/fakes/https/server.h"
#include "core/secrets/provider.h"

namespace {

using secrets::Operation;
using secrets::provider::build;

TEST(Provider, GithubResultIsStrict) {
  // Unlisted members are dropped and `id` is written first, whatever the order in the body. The
  // limits sit between neighbouring rows: a login of 39 characters passes and one of 40 does not;
  // id 0 passes, while -1, 1.5 and the string "1" do not.
  struct Case {
    std::string body;
    std::string result;  // empty: "upstream_invalid"
  } cases[] = {
      {R"({"login":"octo-cat","id":7,"email":"x@y","name":"N"})", R"({"id":7,"login":"octo-cat"})"},
      {R"({"id":0,"login":")" + std::string(39, 'a') + R"("})", R"({"id":0,"login":")" + std::string(39, 'a') + R"("})"},
      {R"({"id":1,"login":")" + std::string(40, 'a') + R"("})", ""},
      {R"({"id":1,"login":""})", ""},
      {R"({"id":1,"login":"a_b"})", ""},
      {R"({"id":1,"login":"a.b"})", ""},
      {R"({"id":-1,"login":"a"})", ""},
      {R"({"id":1.5,"login":"a"})", ""},
      {R"({"id":"1","login":"a"})", ""},
      {R"([{"id":1,"login":"a"}])", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    auto r = build(Operation::github_user, c.body, "ghp_value");
    if (c.result.empty()) {
      EXPECT_EQ(r.error(), "upstream_invalid") << c.body;
    } else {
      // On an unexpected error the left side becomes the error word in angle brackets, so the
      // failure message shows it instead of an empty text.
      EXPECT_EQ(r.value_or("<" + (r ? "" : r.error()) + ">"), c.result) << c.body;
    }
  }
  // A login holding the value would hand it back.
  EXPECT_EQ(build(Operation::github_user, R"({"id":1,"login":"abc"})", "b").error(), "upstream_invalid");
}

TEST(Provider, StripeResultIsStrict) {
  auto items = [](int n, const std::string& item) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out + "]";
  };
  const std::string usd = R"({"amount":-250,"currency":"usd","source_types":{"card":1}})";
  // Sixteen entries pass and seventeen don't. Amounts must be written as integers, so 12.0 is
  // refused although it is whole, and 9223372036854775808 is one past the largest signed 64-bit
  // value. `source_types` must not reach the result.
  struct Case {
    std::string body;
    std::string result;
  } cases[] = {
      {R"({"object":"balance","available":[],"livemode":false,"pending":[]})",
       R"({"available":[],"livemode":false,"pending":[]})"},
      {R"({"available":)" + items(1, usd) + R"(,"livemode":true,"pending":[]})",
       R"({"available":[{"amount":-250,"currency":"usd"}],"livemode":true,"pending":[]})"},
      {R"({"available":)" + items(16, usd) + R"(,"livemode":true,"pending":[]})", "16"},
      {R"({"available":)" + items(17, usd) + R"(,"livemode":true,"pending":[]})", ""},
      {R"({"available":[{"amount":1,"currency":"USD"}],"livemode":true,"pending":[]})", ""},
      {R"({"available":[{"amount":1,"currency":"usdd"}],"livemode":true,"pending":[]})", ""},
      {R"({"available":[{"amount":12.0,"currency":"usd"}],"livemode":true,"pending":[]})", ""},
      {R"({"available":[{"amount":9223372036854775808,"currency":"usd"}],"livemode":true,"pending":[]})", ""},
      {R"({"available":[],"livemode":"false","pending":[]})", ""},
      {R"({"available":[],"pending":[]})", ""},
      {R"({"available":[],"livemode":false})", ""},
  };
  for (const auto& c : cases) {
    auto r = build(Operation::stripe_balance, c.body, "sk_value");
    if (c.result.empty()) {
      EXPECT_EQ(r.error(), "upstream_invalid") << c.body;
    } else if (c.result == "16") {
      // "16" is a marker, not an expected text: for that row success is enough.
      EXPECT_TRUE(r) << c.body;
    } else {
      EXPECT_EQ(r.value_or("<" + (r ? "" : r.error()) + ">"), c.result) << c.body;
    }
  }
}

TEST(Provider, ExchangeAgainstALoopbackProvider) {
  fakes::Reply reply{200, R"({"id":42,"login":"octo"})", {}};
  // The handler captures `reply` by reference, so assigning to it before a request changes what
  // the server answers.
  fakes::HttpsServer server([&](const fakes::Seen&) { return reply; });
  auto r = secrets::provider::execute_at(Operation::github_user, "tok-1", server.url() + "/user");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, R"({"id":42,"login":"octo"})");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/user");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(seen[0].headers["accept"], "application/vnd.github+json");
  EXPECT_EQ(seen[0].headers["x-github-api-version"], "2026-03-10");
  EXPECT_EQ(seen[0].headers["user-agent"], "Quillmore-Secret-Broker");

  // Any status here but 200 is "upstream_rejected": the 201 despite its good body, the redirect
  // without being followed, the 401 without its 100000 bytes making it "upstream_invalid". The
  // JSON is 24 bytes long, so the padding makes bodies of exactly 8192 bytes, still accepted, and
  // 8193, refused.
  struct Case {
    fakes::Reply reply;
    std::string word;
  } cases[] = {
      {{201, R"({"id":42,"login":"octo"})", {}}, "upstream_rejected"},
      {{301, "", {{"Location", server.url() + "/user"}}}, "upstream_rejected"},
      {{401, std::string(100000, 'x'), {}}, "upstream_rejected"},
      {{500, "", {}}, "upstream_rejected"},
      {{200, R"({"id":42,"login":"octo"})" + std::string(8192 - 24, ' '), {}}, "ok"},
      {{200, R"({"id":42,"login":"octo"})" + std::string(8193 - 24, ' '), {}}, "upstream_invalid"},
  };
  for (const auto& c : cases) {
    reply = c.reply;
    auto got = secrets::provider::execute_at(Operation::github_user, "tok-1", server.url() + "/user");
    EXPECT_EQ(got ? std::string("ok") : got.error(), c.word) << c.reply.status << " " << c.reply.body.size();
  }
  EXPECT_EQ(secrets::provider::execute_at(Operation::github_user, "t", "http://127.0.0.1:1/user").error(),
            "upstream_unavailable");
  fakes::HttpsServer untrusted([](const fakes::Seen&) { return fakes::Reply{200, "{}", {}}; },
                               fakes::HttpsServer::Mode::untrusted);
  EXPECT_EQ(secrets::provider::execute_at(Operation::stripe_balance, "t", untrusted.url() + "/v1/balance").error(),
            "upstream_unavailable");
  // The call must fail before a request is sent, or the bearer value would have reached this
  // server.
  EXPECT_TRUE(untrusted.requests().empty());
}

}  // namespace
