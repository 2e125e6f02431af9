// System sounds: the name check, the player, the bounded duration probe and the one preview slot.
// A sound name is ASCII letters only; it keeps the system's own path text
// ("/System/Library/Sounds/<name>.aiff"), which the player maps onto this computer's sound
// folder.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/process/child.h"
#include "desktop/host/app.h"

namespace commands::sound {

// The tools, injectable for tests.
struct Tools {
  std::filesystem::path player = "/usr/bin/paplay";
  std::filesystem::path probe = "/usr/bin/soxi";  // answers the length in seconds with "-D"
  std::filesystem::path sound_folder = "/usr/share/sounds/freedesktop/stereo";
  std::chrono::milliseconds probe_deadline{2000};
  std::chrono::seconds play_limit{30};
};
Tools& tools();

// The system path of a sound name (ASCII letters only; else "bad sound name ..." as invalid_input).
std::expected<std::string, app::Failure> sound_path(std::string_view name);

// The player for the sound (not started): the player tool with the local file of the name.
std::expected<process::Command, app::Failure> sound_command(std::string_view name);

// The freedesktop theme sound that stands for a system sound name ("Glass" is "complete"), as a
// notice's "sound-name" asks the notification server for it; a name without a mapping is kept.
std::string theme_name(std::string_view name);

// The local file a system sound path stands for.
std::filesystem::path local_file(std::string_view system_path);

// The length in milliseconds read from duration-probe output ("estimated duration: X sec"
// lines); 1500 when no line gives a number.
std::uint64_t parse_duration(std::string_view output);

// Probes the sound's length with a deadline and an output cap, in the form `parse_duration`
// reads. Error: the system's text when the probe cannot be started (not_installed).
std::expected<std::string, app::Failure> probe(const std::string& system_path);

struct Slot {
  std::mutex mutex;
  std::optional<process::Child> child;
};
extern Slot PREVIEW;

// Kills and reaps the preview player, if any; the slot is left empty.
void stop();

// `sound_preview`: the length in milliseconds; `play_sound`: starts a player that a waiter
// thread reaps (killed after the play limit). A player that cannot be started is not_installed.
std::expected<std::uint64_t, app::Failure> preview(std::string_view name);
std::expected<void, app::Failure> play(std::string_view name);

}  // namespace commands::sound
