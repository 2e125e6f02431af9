// Claude Code: saved logins and native profiles (accounts/claude.h, accounts/native_claude.h),
// its quota from the status line and its usage endpoint (quota/claude.h), usage reports from its session logs
// (usage/), its insights from the same logs, pane detection and a settings hook.
#pragma once
#include "core/agents/agent.h"

namespace agents {

inline constexpr HookEvent CLAUDE_HOOK_EVENTS[] = {
    {"UserPromptSubmit", "working"}, {"PostToolUse", "working"}, {"Notification", "blocked"}, {"Stop", "done"}};

inline constexpr Descriptor claude = {
    .id = Id::claude,
    .wire = "claude",
    .saved_logins = true,
    .usage_reader = true,
    .quota = {.fresh_active_secs = 120, .fresh_saved_secs = 300},
    .detection = R"toml(id = "claude"
aliases = ["claude-code"]

[[rules]]
id = "permission_prompt"
state = "blocked"
priority = 300
region = "bottom_non_empty_lines(12)"
contains = ["do you want to"]
any = [
  { contains = ["1. yes"] },
  { contains = ["esc to cancel"] },
]

[[rules]]
id = "trust_prompt"
state = "blocked"
priority = 280
region = "bottom_non_empty_lines(12)"
contains = ["do you trust the files in this folder?"]

[[rules]]
id = "interrupt_footer"
state = "working"
priority = 100
region = "bottom_non_empty_lines(6)"
contains = ["esc to interrupt"]
)toml",
    .hook = {.file = ".claude/settings.json", .events = CLAUDE_HOOK_EVENTS},
};

}  // namespace agents
