// Codex: saved logins (accounts/codex.h), its quota asked of its app-server (quota/codex.h),
// usage reports from its session logs (usage/), its insights from the same logs, pane detection
// and a notify line in its configuration.
#pragma once
#include "core/agents/agent.h"

namespace agents {

inline constexpr HookEvent CODEX_HOOK_EVENTS[] = {{"notify", "done"}};

inline constexpr Descriptor codex = {
    .id = Id::codex,
    .wire = "codex",
    .saved_logins = true,
    .usage_reader = true,
    .quota = {.fresh_active_secs = 120, .fresh_saved_secs = 300, .lane_per_saved_login = true},
    .detection = R"toml(id = "codex"

[[rules]]
id = "approval_prompt"
state = "blocked"
priority = 300
region = "bottom_non_empty_lines(12)"
any = [
  { contains = ["allow command?"] },
  { contains = ["would you like to run the following command?"] },
  { contains = ["would you like to make the following edits?"] },
]

[[rules]]
id = "interrupt_footer"
state = "working"
priority = 100
region = "bottom_non_empty_lines(6)"
contains = ["esc to interrupt"]
)toml",
    .hook = {.file = ".codex/config.toml", .events = CODEX_HOOK_EVENTS},
};

}  // namespace agents
