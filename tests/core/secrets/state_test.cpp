#include <gtest/gtest.h>

#include "secrets/state.h"

namespace {

TEST(Broker, PendingRequestsExpireAndSettleOnce) {
  secrets::state::Broker broker({});
  auto a = broker.request("a", secrets::Provider::github, std::nullopt, "p", 1, 2);
  auto b = broker.request("b", secrets::Provider::stripe, std::string("proj"), "p", 1, 2);
  ASSERT_TRUE(a && b);
  auto now = std::chrono::steady_clock::now();
  ASSERT_EQ(broker.pending(now).size(), 2u);
  EXPECT_TRUE(broker.deny(*a));
  EXPECT_EQ(broker.deny(*a).error(), "conflict");
  EXPECT_EQ(broker.deny("nope").error(), "not_found");
  auto left = broker.pending(now);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->id, *b);
  EXPECT_TRUE(broker.pending(now + std::chrono::seconds(301)).empty());  // expired
  EXPECT_EQ(broker.deny(*b).error(), "conflict");
}

TEST(Broker, LabelsAndProviders) {
  EXPECT_TRUE(secrets::valid_label("a", 1));
  EXPECT_FALSE(secrets::valid_label("ab", 1));
  EXPECT_FALSE(secrets::valid_label("", 5));
  EXPECT_FALSE(secrets::valid_label("a\x7f", 5));
  EXPECT_TRUE(secrets::valid_label("é", 5));
  for (auto name : {"github", "stripe", "generic", "claude", "codex", "cursor"})
    EXPECT_EQ(secrets::provider_name(*secrets::provider_from(name)), name);
  EXPECT_FALSE(secrets::provider_from("GitHub"));
}

}  // namespace
