// The system clipboard, written through the display's own clipboard tool: `wl-copy` in a Wayland
// session, `xclip` on an X display. Tools are only ever taken from /usr/bin, never looked up on
// PATH.
#pragma once
#include <optional>
#include <string_view>

#include "core/process/child.h"

namespace platform::clipboard {

// The tool for this session's display: wl-copy when WAYLAND_DISPLAY is set, else xclip (the
// CLIPBOARD selection) when DISPLAY is set, each only when installed; none otherwise.
std::optional<process::Command> tool();

// Writes `text` to the tool's standard input and waits (at most 10 s) for it to end; true when
// it exits with status 0. A tool that serves the selection from a background copy of itself
// keeps doing so after this returns.
bool copy_with(process::Command tool, std::string_view text);

// `copy_with` the session's tool; false without one.
bool copy(std::string_view text);

}  // namespace platform::clipboard
