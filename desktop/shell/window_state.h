// The saved size, position and maximized state of the windows that keep theirs ("main"; never
// "tray" or "island"), in $XDG_CONFIG_HOME/dev.oru.tamberly/.window-state.json.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace window_state {

struct State {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
};

using States = std::map<std::string, State>;

// $XDG_CONFIG_HOME (else ~/.config) / dev.oru.tamberly / .window-state.json.
std::filesystem::path file();

// Whether a window keeps its state across runs.
bool kept(std::string_view label);

// The saved states; an empty map when the file is missing or unreadable, and entries that do
// not read (a missing member, a size below 1) are skipped.
States load(const std::filesystem::path& path);

// Writes the states (private file, atomic replace); the error is the system's text.
std::optional<std::string> save(const std::filesystem::path& path, const States& states);

}  // namespace window_state
