// Files and images taken into a terminal pane, and text put out of it: staging dropped paths and
// pasted images where the pane's machine can read them, and the clipboard copy.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/live/mulvo.h"

namespace commands {

// `terminal_stage_paths`: the paths to type for dropped `paths` on the pane's machine (none:
// this computer).
std::expected<std::vector<std::string>, std::string> terminal_stage_paths(live::Mulvo& mulvo,
                                                                          const std::optional<std::string>& machine,
                                                                          const std::vector<std::string>& paths);

// `terminal_stage_image`: `data` (standard Base64 of at most 10 MiB) saved as an image of type
// `mime` under the data folder and staged for the pane's machine; the one path to type.
std::expected<std::string, std::string> terminal_stage_image(live::Mulvo& mulvo,
                                                             const std::optional<std::string>& machine,
                                                             std::string_view data, std::string_view mime);

// `terminal_clipboard_copy`: `text` on the system clipboard; "clipboard" on any failure.
std::expected<void, std::string> terminal_clipboard_copy(std::string_view text);

}  // namespace commands
