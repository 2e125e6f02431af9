// The terminal screen's commands: opening a terminal on a pane here or on another machine,
// sending it input, closing it, the renderer's progress, and staging dropped files and pasted
// images for a pane. The terminals themselves live in desktop/terminal/.
#pragma once

#include <array>
#include <span>

#include "desktop/host/command_table.h"

namespace commands::terminal {

// This area's entries of the command table (desktop/commands/table.h); their argument structs
// and handlers are in terminal.cpp.
struct Commands {
  static constexpr auto table = [] {
    using enum command_table::Type;
    using R = command_table::Runs;
    [[maybe_unused]] constexpr bool opt = true;
    return std::to_array<command_table::Entry>({
        {"term_close", R::dispatcher, {{"id", u32}}, "null"},
        {"term_parsed", R::dispatcher, {{"id", u32}, {"parsed", count}}, "null"},
        {"terminal_clipboard_content", R::dispatcher, {}, "string"},
        {"term_open", R::pool, {{"machine", text, opt}, {"target", text, opt}, {"cols", u16}, {"rows", u16}, {"observe", flag, opt}, {"takeover", flag, opt}, {"onFrame", channel}}, "number"},
        {"term_send", R::pool, {{"id", u32}, {"msg", term_msg}}, "null"},
        {"terminal_stage_paths", R::pool, {{"machine", text, opt}, {"paths", texts}}, "Json"},
        {"terminal_stage_image", R::pool, {{"machine", text, opt}, {"data", text}, {"mime", text}}, "string"},
        {"terminal_clipboard_copy", R::pool, {{"text", text}}, "null"},
    });
  }();
  // The handlers, paired with `table` place by place.
  static std::span<const command_table::Handler> handlers();
};

}  // namespace commands::terminal
