// Handing a file, folder or link to the desktop, the way `open` does on a Mac. Every launch is an
// argument vector, never a shell line; nothing is looked up as a program called "open".
//   plain     `xdg-open TARGET`
//   reveal    the file manager's ShowItems over D-Bus, else `xdg-open` of the parent folder
//   text      `xdg-open FILE`
//   with app  the application's desktop entry launched with the file
// Desktop entries are read from the XDG application folders: XDG_DATA_HOME (default
// ~/.local/share) then each of XDG_DATA_DIRS (default /usr/local/share:/usr/share), each with
// "applications" appended.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"

namespace platform::launcher {

// One desktop entry's fields that launching and editor detection need.
struct Entry {
  std::filesystem::path path;            // the .desktop file
  std::string name;                      // Name=
  std::vector<std::string> exec;         // Exec= split into words, field codes kept
  std::vector<std::string> mime_types;   // MimeType=
  std::vector<std::string> categories;   // Categories=
};

// The application folders in search order.
std::vector<std::filesystem::path> application_dirs();

// The entry with this desktop id ("code" finds "code.desktop"), first folder first.
std::optional<Entry> find_entry(std::string_view id);
// Reads one .desktop file's [Desktop Entry] group; none when unreadable or without Exec.
std::optional<Entry> read_entry(const std::filesystem::path& path);

// The entry's command for `file`: %f %F %u %U become the file, %% a percent sign, other field
// codes are dropped; without a file code the file is appended.
std::vector<std::string> entry_argv(const Entry& entry, const std::string& file);

// Starts `argv` with the standard streams on the null device and reaps it from a waiting
// thread. An empty `argv` is invalid_input, a program that cannot start not_installed with the
// system's text, and no thread to reap it busy (the program is ended then).
std::expected<void, fault::Error> spawn_detached(const std::vector<std::string>& argv);

// The four forms, each waited for: "open exited with exit status: N" (tool_failed) when the tool
// fails, except `open_text`, which reports only a failure to start it and never looks at its exit
// status; a tool that cannot be started is not_installed, with the system's text.
std::expected<void, fault::Error> open(const std::string& target);
std::expected<void, fault::Error> reveal(const std::string& path);
std::expected<void, fault::Error> open_text(const std::string& path);
// The entry's command for `file`, started as `spawn_detached` starts it, with its errors.
std::expected<void, fault::Error> open_with(const Entry& app, const std::string& file);

// The default application's entry for a file: the file's MIME type and that type's default
// application asked of `xdg-mime`, each within a deadline; none on any failure.
std::optional<std::pair<Entry, std::string>> default_app(const std::string& file);

}  // namespace platform::launcher
