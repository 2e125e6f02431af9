// Antigravity: no saved logins; its quota for the live login when it is installed
// (quota/antigravity.h) and its insights from its conversation store (insights/antigravity.h).
// Its panes are detected by the manifest the app writes for the multiplexer
// (mulvo/agy.toml, through mulvo/discovery.h).
#pragma once
#include "core/agents/agent.h"

namespace agents {

inline constexpr Descriptor antigravity = {
    .id = Id::antigravity,
    .wire = "antigravity",
    .quota = {.names_itself = true},
};

}  // namespace agents
