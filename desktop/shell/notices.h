// The shell's side of desktop notices: which answers come back as "notice-action", the actions
// a notice of each kind offers, and whether this program runs from an installed prefix (the only
// place where notices carry actions).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/commands/notice.h"

namespace notice {

// The action a user's answer maps to: "allow", "deny", "answer", and "default" (a click on the
// notice itself) as "open"; anything else (a dismissal) is no action.
std::optional<std::string> action_for(std::string_view identifier);

// Whether an answer brings the main window forward before the event is sent.
bool shows_main(std::string_view action);

// The actions a notice of this kind offers, in order, as (identifier, title).
std::vector<std::pair<std::string, std::string>> actions(std::optional<commands::notice::Kind> kind);

// A notice's text as the notification server takes it: a server that reads markup in bodies
// ("body-markup" among its capabilities) gets "&", "<" and ">" as entities, so that text from an
// agent's pane is shown as written and never read as tags or links; any other server gets the
// text as it is.
std::string body_for_server(std::string_view text, bool server_reads_markup);

inline constexpr std::string_view kDesktopEntry = "dev.oru.tamberly.desktop";

// True when `exe` lies in <prefix>/bin and <prefix>/share/applications holds our desktop entry.
bool installed(const std::filesystem::path& exe);

// `installed` for the running executable, computed anew; false when its path cannot be read.
bool bundled();

}  // namespace notice
