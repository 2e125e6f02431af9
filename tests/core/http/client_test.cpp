#include "tests/fakes/https/server.h"
#include "core/http/client.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <vector>

namespace {

// One exchange on the transfer loop, waited for: what its `done` got.
http::Result on_loop(http::Request req) {
  auto ended = std::make_shared<std::promise<http::Result>>();
  auto result = ended->get_future();
  http::start(std::move(req), [ended](http::Result r) { ended->set_value(std::move(r)); });
  return result.get();
}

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
  // The transfer loops' shared trust store holds the system's and this process's authorities,
  // and no others.
  EXPECT_FALSE(on_loop(req));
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
  // A delay too long to add to the clock is no instant at all.
  EXPECT_FALSE(http::retry_after("9223372036854775807", 1000));
  EXPECT_EQ(http::retry_after("9223372036854774807", 1000), INT64_MAX);
}

}  // namespace

namespace {

TEST(HttpClient, StreamedBodiesArriveChunkByChunkAndCallbacksCanStopThem) {
  std::string body(100000, 'b');
  fakes::HttpsServer server([&](const fakes::Seen& seen) {
    fakes::Reply r;
    r.chunks = fakes::chunked(body, {10, 20000, 3});
    if (seen.path == "/reset") r.reset = true;
    if (seen.path == "/moved") return fakes::Reply{301, "", {{"Location", "/elsewhere"}}};
    return r;
  });
  struct Case {
    std::string path;
    std::size_t stop_after;  // chunks handed on before the callback says stop; 0: never
    std::size_t max_body;
    bool ok, stopped;
    std::string error;
  };
  const Case cases[] = {
      {"/whole", 0, 1 << 20, true, false, ""},
      {"/whole", 2, 1 << 20, true, true, ""},
      {"/whole", 0, 50000, false, false, "reply too large"},
      {"/reset", 0, 1 << 20, false, false, ""},
  };
  // Sent and waited for, or carried by the transfer loop: the same results.
  for (bool loop : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(loop ? "on the transfer loop" : "sent");
      http::Request req;
      req.url = server.url() + c.path;
      req.max_body = c.max_body;
      long head_status = 0;
      req.on_head = [&](const http::Response& head) {
        head_status = head.status;
        return true;
      };
      std::string got;
      std::size_t chunks = 0;
      req.on_body = [&](std::string_view chunk) {
        EXPECT_LE(chunk.size(), 8192u);
        got.append(chunk);
        return ++chunks != c.stop_after;
      };
      auto r = loop ? on_loop(req) : http::send(req);
      EXPECT_EQ(head_status, 200) << c.path;
      ASSERT_EQ(bool(r), c.ok) << c.path << (r ? "" : r.error());
      if (!r) {
        if (!c.error.empty()) {
          EXPECT_EQ(r.error(), c.error);
        }
        continue;
      }
      EXPECT_EQ(r->stopped, c.stopped);
      EXPECT_TRUE(r->body.empty());
      if (c.stopped) {
        EXPECT_EQ(chunks, c.stop_after);
      } else {
        EXPECT_EQ(got, body);
      }
    }
  }

  // A redirect is a reply like any other, and a head callback can refuse it.
  http::Request moved;
  moved.url = server.url() + "/moved";
  moved.on_head = [](const http::Response& head) { return head.status < 300; };
  auto r = http::send(moved);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 301);
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(server.requests().back().path, "/moved");
}

TEST(HttpClient, TheHeadHasItsOwnBound) {
  // The head is held back until the client has given up, however slowly either side runs.
  std::promise<void> gave_up;
  std::shared_future<void> released = gave_up.get_future().share();
  fakes::HttpsServer server([released](const fakes::Seen&) {
    released.wait();
    return fakes::Reply{200, "late", {}};
  });
  http::Request req;
  req.url = server.url() + "/";
  req.head_timeout = std::chrono::seconds(1);
  bool head = false;
  req.on_head = [&](const http::Response&) { return head = true; };
  auto r = http::send(req);
  gave_up.set_value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "request timed out");
  EXPECT_FALSE(head);
}

// A reply that never ends holds up no other exchange on the transfer loop, and each exchange
// ends once, with its own result; a refused address ends before `start` returns.
TEST(HttpClient, TheTransferLoopCarriesExchangesSideBySide) {
  fakes::HttpsServer server([](const fakes::Seen& seen) {
    fakes::Reply r{200, "short", {}};
    if (seen.path == "/endless") r.trickle = true;
    return r;
  });
  std::atomic<bool> enough{false};
  std::atomic<int> endless_done{0};
  auto endless_result = std::make_shared<std::promise<http::Result>>();
  auto endless_ended = endless_result->get_future();
  http::Request endless;
  endless.url = server.url() + "/endless";
  // Set by the first body chunk, or by an end that came before any (a failure).
  std::promise<void> flowing;
  bool first = true;
  auto started = [&] {
    if (first) flowing.set_value();
    first = false;
  };
  endless.on_body = [&](std::string_view) {
    started();
    return !enough.load();
  };
  http::start(endless, [&, endless_result](http::Result r) {
    started();
    ++endless_done;
    endless_result->set_value(std::move(r));
  });
  flowing.get_future().wait();
  ASSERT_EQ(endless_done.load(), 0) << "the endless reply ended before its body";

  http::Request quick;
  quick.url = server.url() + "/quick";
  auto r = on_loop(quick);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "short");
  EXPECT_EQ(endless_done.load(), 0);

  enough = true;
  auto stopped = endless_ended.get();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(endless_done.load(), 1);

  http::Request plain;
  plain.url = "http://example.com/";
  std::optional<http::Result> refused;
  http::start(plain, [&](http::Result r) { refused = std::move(r); });
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), "refused insecure address");
}

}  // namespace

namespace {

// A later connection to a server resumes the TLS session of an earlier one, whichever of `send`
// or the transfer loops made either; where the server does not take the session back (it issues
// none, it has forgotten it, its certificate changed), the handshake is a full one and the
// certificate is verified again.
TEST(HttpClient, LaterConnectionsResumeTheSessionOnlyWhereTheServerTakesItBack) {
  using Resumption = fakes::HttpsServer::Resumption;
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "on the transfer loop" : "sent");
    // Every reply closes its connection, so that every exchange begins with a handshake.
    fakes::HttpsServer server([](const fakes::Seen&) { return fakes::Reply{200, "ok", {{"Connection", "close"}}}; });
    http::Request req;
    req.url = server.url() + "/";
    struct Step {
      const char* what;
      std::function<void()> before;
      bool ok;
      int full, resumed;  // handshakes it adds
    };
    const Step steps[] = {
        {"first", [] {}, true, 1, 0},
        {"second", [] {}, true, 0, 1},
        {"forgotten", [&] { server.set_resumption(Resumption::forget); }, true, 1, 0},
        {"forgotten again", [] {}, true, 1, 0},
        {"refused", [&] { server.set_resumption(Resumption::refuse); }, true, 1, 0},
        {"taken back again", [&] { server.set_resumption(Resumption::honour); }, true, 0, 1},
        {"untrusted certificate", [&] { server.renew_certificate(false); }, false, 0, 0},
        {"trusted certificate", [&] { server.renew_certificate(true); }, true, 1, 0},
        {"after the change", [] {}, true, 0, 1},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      step.before();
      auto before = server.handshakes();
      auto got = loop ? on_loop(req) : http::send(req);
      ASSERT_EQ(bool(got), step.ok) << (got ? "a reply" : got.error());
      if (got) {
        EXPECT_EQ(got->body, "ok");
      }
      auto after = server.handshakes();
      EXPECT_EQ(after.full - before.full, step.full);
      EXPECT_EQ(after.resumed - before.resumed, step.resumed);
    }

    // Many connections at once, spread over every transfer loop, take the one session in turn.
    if (!loop) continue;
    auto before = server.handshakes();
    std::vector<std::future<http::Result>> running;
    for (int i = 0; i < 24; ++i) {
      auto ended = std::make_shared<std::promise<http::Result>>();
      running.push_back(ended->get_future());
      http::start(req, [ended](http::Result r) { ended->set_value(std::move(r)); });
    }
    for (auto& r : running) {
      auto got = r.get();
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->body, "ok");
    }
    auto after = server.handshakes();
    EXPECT_EQ(after.full + after.resumed - before.full - before.resumed, 24);
    EXPECT_GT(after.resumed, before.resumed);
  }
}

}  // namespace
