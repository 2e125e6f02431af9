// Every agent, in the order of `Id`: the one list to extend when an agent is added.
#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "core/agents/agent.h"
#include "core/agents/antigravity.h"
#include "core/agents/claude.h"
#include "core/agents/codex.h"
#include "core/agents/cursor.h"

namespace agents {

inline constexpr std::array<Descriptor, count> all = {claude, codex, cursor, antigravity};

constexpr bool listed_in_order() {
  for (std::size_t i = 0; i < count; ++i)
    if (index(all[i].id) != i) return false;
  return true;
}
static_assert(listed_in_order(), "agents::all holds every agent once, in the order of agents::Id");

constexpr const Descriptor& of(Id id) { return all[index(id)]; }

// The agent whose wire name is exactly `wire`; none for any other text.
constexpr std::optional<Id> find(std::string_view wire) {
  for (const Descriptor& a : all)
    if (a.wire == wire) return a.id;
  return std::nullopt;
}

// True when `wire` names the agent `id`.
constexpr bool is(std::string_view wire, Id id) { return of(id).wire == wire; }

}  // namespace agents
