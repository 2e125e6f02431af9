// Provider keys in the real keyring, checked and used against a local HTTPS stand-in for each
// provider (its origin redirected through QUILLMORE_ASSISTANT_*_URL).
#include <gtest/gtest.h>

#include <cmath>

#include "core/accounts/keychain.h"
#include "core/assistant/vendor.h"
#include "tests/core/assistant/fixture.h"
#include "tests/fakes/https/server.h"
#include "tests/support/keyring_session.h"
#include "tests/support/tempdir.h"

namespace {

using namespace assistant;
using namespace assistant_tests;
using testing_support::ScopedEnv;

class Providers : public ::testing::Test, protected ProviderFake {
 protected:
  void SetUp() override {
    testing_support::KeyringSession::shared();
    for (auto p : VENDORS) ASSERT_TRUE(remove_key(p));
    serve({200, R"({"data":[]})", {}});
  }
  void TearDown() override {
    for (auto p : VENDORS) (void)remove_key(p);
  }
};

TEST_F(Providers, AKeyIsTrimmedProvedWithTheProvidersHeadersAndStored) {
  struct Case {
    Vendor p;
    std::string path, header, value;
  };
  const Case cases[] = {
      {Vendor::anthropic, "/v1/models?limit=1", "x-api-key", "sk-ant-12345678"},
      {Vendor::openai, "/v1/models", "authorization", "Bearer sk-ant-12345678"},
      {Vendor::openrouter, "/api/v1/key", "authorization", "Bearer sk-ant-12345678"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_key(c.p, " \n sk-ant-12345678\n")) << id(c.p);
    auto seen = server.requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, c.path);
    EXPECT_EQ(seen.headers.at(c.header), c.value);
    if (c.p == Vendor::anthropic) {
      EXPECT_EQ(seen.headers.at("anthropic-version"), "2023-06-01");
    }
    EXPECT_EQ(**key(c.p), "sk-ant-12345678");
    EXPECT_EQ(*accounts::keychain::read("Vossaline Assistant", id(c.p)), "sk-ant-12345678");
  }
  auto list = keys();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(to_json(*list), R"([{"provider":"anthropic","last4":"5678"},{"provider":"openai","last4":"5678"},)"
                            R"({"provider":"openrouter","last4":"5678"}])");
}

TEST_F(Providers, KeysOfTheWrongShapeNeverLeaveThisMachine) {
  for (std::string bad : {std::string(7, 'k'), std::string(513, 'k'), std::string("with blank"), std::string("key\x01zzzzz"),
                          std::string("k\u00e9yyyyyyy")})
    EXPECT_EQ(set_key(Vendor::openai, bad).error(),
              fault::Error("That doesn't look like an API key", fault::Kind::invalid_input))
        << bad;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(set_key(Vendor::openai, std::string(8, 'k')));
  EXPECT_TRUE(set_key(Vendor::openai, std::string(512, 'k')));
}

TEST_F(Providers, FailureStatusesBecomeMessagesAndKeepTheOldKey) {
  ASSERT_TRUE(set_key(Vendor::openrouter, "sk-or-old-key"));
  const std::string k = "sk-or-new-key";
  struct Case {
    fakes::Reply reply;
    std::string message;
  };
  const Case cases[] = {
      {{401, "", {}}, "OpenRouter didn\u2019t accept this key. Check it and paste again."},
      {{403, R"({"error":{"message":"no"}})", {}}, "OpenRouter didn\u2019t accept this key. Check it and paste again."},
      {{429, "slow down", {}}, "OpenRouter error 429"},
      {{500, R"({"error":{"message":"bad key sk-or-new-key here"}})", {}}, "OpenRouter error 500: bad key \u2026 here"},
      {{301, "", {{"Location", "https://elsewhere.test/"}}}, "OpenRouter error 301"},
      {{200, "not json", {}}, "OpenRouter sent an unreadable reply"},
  };
  for (const auto& c : cases) {
    serve(c.reply);
    const auto failed = set_key(Vendor::openrouter, k).error();
    EXPECT_EQ(failed.message(), c.message);
    // A reply that is not JSON is unreadable; any other status is the provider refusing.
    EXPECT_EQ(failed.kind(), c.reply.status == 200 ? fault::Kind::upstream_invalid : fault::Kind::upstream_rejected);
    EXPECT_EQ(**key(Vendor::openrouter), "sk-or-old-key");
  }
  auto long_detail = check_status(Vendor::openai, 500, R"({"error":{"message":")" + std::string(400, 'x') + "\"}}", k);
  EXPECT_EQ(*long_detail, "OpenAI error 500: " + std::string(300, 'x'));
  EXPECT_FALSE(check_status(Vendor::openai, 204, "", k));
}

TEST_F(Providers, AnUnreachableProviderIsNamed) {
  ScopedEnv gone(env_of(Vendor::anthropic), "https://127.0.0.1:1");
  EXPECT_EQ(set_key(Vendor::anthropic, "sk-ant-12345678").error(),
            fault::Error("Anthropic is unreachable", fault::Kind::upstream_unavailable));
  ScopedEnv far(env_of(Vendor::anthropic), "https://example.com");
  EXPECT_FALSE(set_key(Vendor::anthropic, "sk-ant-12345678"));
}

TEST_F(Providers, ModelsMapNamesAndPrices) {
  EXPECT_EQ(models(Vendor::openrouter).error(), fault::Error("No OpenRouter key saved", fault::Kind::not_found));
  ASSERT_TRUE(set_key(Vendor::openrouter, "sk-or-12345678"));
  serve({200, R"({"data":[
    {"id":"a","display_name":"Alpha","name":"alpha"},
    {"id":"b","name":"Beta","pricing":{"prompt":"0.000003","completion":"0.000015"}},
    {"id":7},
    {"id":"c","pricing":{"prompt":"0.1","completion":"-1"}},
    {"id":"d","pricing":{"prompt":"0.1"}},
    {"id":"e","pricing":{"prompt":0.1,"completion":0.2}},
    {"id":"a"},
    {"id":"f","pricing":{"prompt":"inf","completion":"0"}}]})",
          {}});
  auto list = models(Vendor::openrouter);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(server.requests().back().target, "/api/v1/models");
  ASSERT_EQ(list->size(), 7u);
  ASSERT_TRUE((*list)[1].price);
  EXPECT_DOUBLE_EQ((*list)[1].price->first, 3);
  EXPECT_DOUBLE_EQ((*list)[1].price->second, 15);
  (*list)[1].price.reset();
  EXPECT_EQ(to_json(*list), R"([{"id":"a","name":"Alpha"},{"id":"b","name":"Beta"},)"
                            R"({"id":"c","name":"c"},{"id":"d","name":"d"},{"id":"e","name":"e"},{"id":"a","name":"a"},)"
                            R"({"id":"f","name":"f","price":[null,0.0]}])");
  serve({200, R"({"data":{}})", {}});
  EXPECT_EQ(models(Vendor::openrouter).error(),
            fault::Error("OpenRouter sent an unreadable reply", fault::Kind::upstream_invalid));
  serve({200, R"({"data":[]})", {}});
  EXPECT_TRUE(models(Vendor::openrouter)->empty());
}

TEST(ProviderTable, IdsParseExactly) {
  EXPECT_EQ(*parse_vendor("openai"), Vendor::openai);
  for (auto bad : {"OpenAI", " openai", "", "google"})
    EXPECT_EQ(parse_vendor(bad).error(), fault::Error("Unknown assistant provider", fault::Kind::invalid_input)) << bad;
  EXPECT_EQ(parse_price("+1e-6").value_or(-1), 1e-6);
  EXPECT_FALSE(parse_price("nan"));
  EXPECT_FALSE(parse_price("-0.5"));
  EXPECT_FALSE(parse_price("1.5x"));
  EXPECT_TRUE(std::isinf(*parse_price("infinity")));
}

}  // namespace
