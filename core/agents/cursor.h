// Cursor: saved logins (accounts/cursor.h), its quota for the live login (quota/cursor.h),
// its insights from its local database (insights/sources.h), pane detection and a hooks file that
// answers before a prompt is sent.
#pragma once
#include "core/agents/agent.h"

namespace agents {

inline constexpr HookEvent CURSOR_HOOK_EVENTS[] = {
    {"beforeSubmitPrompt", "working"}, {"afterFileEdit", "working"}, {"stop", "done"}};

inline constexpr Descriptor cursor = {
    .id = Id::cursor,
    .wire = "cursor",
    .saved_logins = true,
    .sessions = false,
    .detection = R"toml(id = "cursor"
aliases = ["cursor-agent"]

[[rules]]
id = "run_prompt"
state = "blocked"
priority = 300
region = "bottom_non_empty_lines(12)"
any = [
  { contains = ["run this command?"] },
  { contains = ["(y) (enter)"] },
]

[[rules]]
id = "stop_footer"
state = "working"
priority = 100
region = "bottom_non_empty_lines(6)"
any = [
  { contains = ["ctrl+c to stop"] },
  { contains = ["esc to stop"] },
]
)toml",
    .hook = {.file = ".cursor/hooks.json", .events = CURSOR_HOOK_EVENTS, .verdict_event = "beforeSubmitPrompt"},
};

}  // namespace agents
