// The agents' table: wire names found exactly, the order check areas rely on, and the facts the
// areas read through it.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string_view>

#include "core/accounts/store.h"
#include "core/agents/table.h"

namespace {

using agents::Id;

TEST(AgentsTable, WireNamesAreFoundExactly) {
  struct Case {
    std::string_view wire;
    std::optional<Id> found;
  };
  const Case cases[] = {
      {"claude", Id::claude},   {"codex", Id::codex}, {"cursor", Id::cursor}, {"antigravity", Id::antigravity},
      {"Claude", std::nullopt}, {"claude ", std::nullopt}, {"agy", std::nullopt}, {"", std::nullopt},
      {std::string_view("codex\0", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agents::find(c.wire), c.found) << c.wire;
    if (c.found) {
      EXPECT_TRUE(agents::is(c.wire, *c.found)) << c.wire;
    }
  }
}

// A part list with an entry missing, repeated or out of place is refused when an area compiles.
constexpr int p = 0;
static_assert(agents::in_order(std::to_array<agents::For<int>>(
    {{Id::claude, p}, {Id::codex, p}, {Id::cursor, p}, {Id::antigravity, p}})));
static_assert(!agents::in_order(std::to_array<agents::For<int>>({{Id::claude, p}, {Id::codex, p}, {Id::cursor, p}})));
static_assert(!agents::in_order(std::to_array<agents::For<int>>(
    {{Id::claude, p}, {Id::cursor, p}, {Id::codex, p}, {Id::antigravity, p}})));
static_assert(!agents::in_order(std::to_array<agents::For<int>>(
    {{Id::claude, p}, {Id::codex, p}, {Id::cursor, p}, {Id::cursor, p}})));

TEST(AgentsTable, SavedLoginsAreTheAccountsStoresProviders) {
  // Only the agents with saved logins name a provider of the store; the others are refused by
  // the same sentence as any unknown name.
  for (const agents::Descriptor& agent : agents::all) {
    auto provider = accounts::agent_from_str(agent.wire);
    ASSERT_EQ(provider.has_value(), agent.saved_logins) << agent.wire;
    if (provider) {
      EXPECT_EQ(accounts::agent_of(*provider), agent.id);
      EXPECT_EQ(accounts::to_string(*provider), agent.wire);
    } else {
      EXPECT_EQ(provider.error().message(), "Unknown provider");
    }
  }
}

}  // namespace
