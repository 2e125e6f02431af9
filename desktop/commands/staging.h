// Files and images taken into a terminal pane, and text put out of it: staging dropped paths and
// pasted images where the pane's machine can read them, and the clipboard copy.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/live/mulvo.h"

namespace commands {

// `terminal_stage_paths`: the paths to type for dropped `paths` on the pane's machine (none:
// this computer). A machine that cannot be used fails with its lookup's kind.
std::expected<std::vector<std::string>, app::Failure> terminal_stage_paths(live::Mulvo& mulvo,
                                                                           const std::optional<std::string>& machine,
                                                                           const std::vector<std::string>& paths);

// `terminal_stage_image`: `data` (standard Base64 of at most 10 MiB) saved as an image of type
// `mime` under the data folder and staged for the pane's machine; the one path to type. Data
// that is too large or not Base64 fails as invalid_input.
std::expected<std::string, app::Failure> terminal_stage_image(live::Mulvo& mulvo,
                                                              const std::optional<std::string>& machine,
                                                              std::string_view data, std::string_view mime);

// `terminal_clipboard_copy`: `text` on the system clipboard; one sentence for any failure, of
// kind not_installed, as the programs that reach the clipboard are what is missing.
std::expected<void, app::Failure> terminal_clipboard_copy(std::string_view text);

}  // namespace commands
