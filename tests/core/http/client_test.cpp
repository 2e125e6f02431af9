#include "fakes/https/server.h"
#include "http/client.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpClient, SendsRequestAndReturnsAnyStatus) {
  fakes::HttpsServer server([](const fakes::Seen& seen) {
    if (seen.path == "/limited") return fakes::Reply{429, R"({"error":"slow down"})", {{"Retry-After", "30"}}};
    return fakes::Reply{200, "echo:" + seen.method + ":" + seen.body, {{"X-Thing", "v"}}};
  });
  http::Request get;
  get.url = server.url() + "/api/oauth/usage?cedar_ember=1";
  get.headers = {{"Authorization", "Bearer tok"}};
  auto got = http::send(get);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "echo:GET:");
  EXPECT_EQ(got->header("x-thing"), "v");

  http::Request post;
  post.method = "POST";
  post.url = server.url() + "/limited";
  post.body = R"({"a":1})";
  auto limited = http::send(post);
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->header("Retry-After"), "30");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/oauth/usage?cedar_ember=1");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer tok");
  EXPECT_EQ(seen[1].body, R"({"a":1})");
}

TEST(HttpClient, RefusesUnknownCertificatesAndPlainHttp) {
  fakes::HttpsServer untrusted([](const fakes::Seen&) { return fakes::Reply{200, "secret", {}}; },
                               fakes::HttpsServer::Mode::untrusted);
  http::Request req;
  req.url = untrusted.url() + "/";
  EXPECT_FALSE(http::send(req));
  EXPECT_TRUE(untrusted.requests().empty());

  req.url = "http://example.com/";
  auto plain = http::send(req);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "refused insecure address");
}

TEST(HttpClient, ReplyOverTheLimitFails) {
  fakes::HttpsServer server([](const fakes::Seen&) { return fakes::Reply{200, std::string(5000, 'x'), {}}; });
  http::Request req;
  req.url = server.url() + "/";
  req.max_body = 4096;
  auto got = http::send(req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "reply too large");
}

TEST(HttpClient, BaseUrlOverrideMustStayOnThisMachine) {
  const char* var = "QUILLMORE_TEST_API_URL";
  {
    testing_support::ScopedEnv unset(var, std::nullopt);
    EXPECT_EQ(http::base_url(var, "https://api.example.com/"), "https://api.example.com");
  }
  for (const char* ok : {"https://127.0.0.1:4443", "https://localhost:1/", "https://[::1]:9"}) {
    testing_support::ScopedEnv env(var, ok);
    EXPECT_TRUE(http::base_url(var, "https://api.example.com")) << ok;
  }
  for (const char* bad : {"https://evil.example.com", "http://127.0.0.1:80", "https://127.0.0.1.evil.com",
                          "https://user@evil.com#127.0.0.1", "not a url"}) {
    testing_support::ScopedEnv env(var, bad);
    auto got = http::base_url(var, "https://api.example.com");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), "QUILLMORE_TEST_API_URL must point at this machine");
  }
}

TEST(HttpClient, RetryAfterForms) {
  EXPECT_EQ(http::retry_after("120", 1000), 1120);
  EXPECT_EQ(http::retry_after(" 0 ", 1000), 1000);
  EXPECT_EQ(http::retry_after("Wed, 21 Oct 2015 07:28:00 GMT", 0), 1445412480);
  EXPECT_FALSE(http::retry_after("-5", 1000));
  EXPECT_FALSE(http::retry_after("soon", 1000));
}

}  // namespace
