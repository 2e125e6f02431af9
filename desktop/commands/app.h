// The application-level commands: saving a download, the idle probe, the command-line link, and
// the look of the menu-bar icon.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "desktop/host/app.h"
#include "desktop/host/command_table.h"

namespace commands {

// Makes `link` a symbolic link to `target`, creating its folder; a link already pointing at the
// target is left alone. Refuses an entry that is not a link ("<link> exists and isn't a symlink;
// remove it first") and a link elsewhere ("<link> points somewhere else; remove it first") as
// refused; a folder or link that cannot be made is storage_failed.
std::expected<void, app::Failure> install_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Refuses an application run from a translocated copy: "Move Quillmore to /Applications first"
// (refused) when the executable's path holds "/AppTranslocation/".
std::expected<void, app::Failure> not_translocated(const std::filesystem::path& exe);

// `cli_install`: links ~/.local/bin/quillmore to the program shipped beside the running
// executable; the link's path. With HOME unset, empty or relative: "bad link path" (never a
// link below the current folder, invalid_input); without a bundled program, or when the running
// executable's own path cannot be read, not_installed.
std::expected<std::string, app::Failure> cli_install();

// The start-up link step: with `HOME` absolute, when ~/.local/bin/vossaline is a symbolic link,
// ~/.local/bin/quillmore does not exist and `quillmore` lies beside the executable, links the new
// name to it. Does nothing with `HOME` unset, empty or relative. Never fails.
void migrate_link();

// Seconds since the last keyboard or mouse input, 0 at once when no device is paired (or the
// list cannot be read); "no HIDIdleTime" (unsupported) when the probe has no answer.
std::expected<std::uint64_t, app::Failure> idle_seconds();

// `save_download`: writes `text` to a new file in `downloads` named from `name`; its full path.
// Every failure is storage_failed.
std::expected<std::string, app::Failure> save_download(const std::filesystem::path& downloads, std::string_view name,
                                                       std::string_view text);
// The cleaned file name: ASCII letters, digits, '.', '_' and '-' kept, every other character
// one '_'.
std::string clean_download_name(std::string_view name);

// The face of a `tray_set` face text: "working", "needs", "done", "offline", else the rest face.
app::Face face_from(std::string_view text);
// The 44 x 36 RGBA image of a face (6336 bytes).
const std::uint8_t* face_image(app::Face face);

// A failed system operation as commands report it: the system's message, " (os error N)".
std::string os_error(int code);

// This area's entries of the command table (desktop/commands/table.h); their argument structs
// and handlers are in app.cpp.
struct Commands {
  static constexpr auto table = [] {
    using enum command_table::Type;
    using R = command_table::Runs;
    [[maybe_unused]] constexpr bool opt = true;
    return std::to_array<command_table::Entry>({
        {"app_quit", R::dispatcher, {{"ask", flag, opt}}, "null"},
        {"app_relaunch", R::loop, {}, "null"},
        {"menu_set", R::loop, {{"groups", groups}}, "null"},
        {"tray_set", R::loop, {{"face", text}, {"title", text}, {"tooltip", text}}, "null"},
        {"play_sound", R::loop, {{"name", text}}, "null"},
        {"sound_preview", R::loop, {{"name", text}}, "number"},
        {"sound_stop", R::loop, {}, "null"},
        {"save_download", R::loop, {{"name", text}, {"text", text}}, "string"},
        {"idle_seconds", R::pool, {}, "number"},
        {"mouse_downs", R::loop, {}, "number"},
        {"mouse_pressed", R::loop, {}, "boolean"},
        {"cli_install", R::pool, {}, "string"},
    });
  }();
  // The handlers, paired with `table` place by place.
  static std::span<const command_table::Handler> handlers();
};

}  // namespace commands
