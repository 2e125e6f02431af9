// Antigravity: no saved logins; its quota for the live login when it is installed
// (core/quota/antigravity.h) and its insights from its conversation store
// (core/insights/antigravity.h). Its panes are detected by the manifest the app writes for the
// multiplexer (mulvo/agent-detection/agy.toml in the configuration home, through
// core/mulvo/discovery.h).
#pragma once
#include "core/agents/agent.h"

namespace agents {

inline constexpr Descriptor antigravity = {
    .id = Id::antigravity,
    .wire = "antigravity",
    .quota = {.names_itself = true},
};

}  // namespace agents
