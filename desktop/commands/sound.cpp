/*
 * Turns a sound name into a run of the player tool, either as plain playback or as the one tracked
 * preview. A name passes the letter check, becomes a system path text and is then mapped to an
 * .oga file in the configured folder. A preview also runs the length probe and parses its output,
 * so the caller learns how long the sound lasts. The preview's child sits in a slot shared with
 * detached limit threads and guarded by its mutex; plain playback leaves that slot alone.
 */
#include "desktop/commands/sound.h"

#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "desktop/commands/app.h"
#include "core/process/run.h"
#include "core/text.h"

namespace commands::sound {

namespace {

constexpr std::string_view kSystemFolder = "/System/Library/Sounds/";

// The system sound names and the freedesktop sounds that stand for them here.
const std::map<std::string, std::string, std::less<>>& sound_map() {
  // The transparent comparator std::less<> lets find take a string_view without building a string
  // first.
  static const std::map<std::string, std::string, std::less<>> map = {
      {"Basso", "dialog-warning"},  {"Blow", "message-new-instant"}, {"Bottle", "message"},
      {"Frog", "bell"},             {"Funk", "dialog-information"}, {"Glass", "complete"},
      {"Hero", "service-login"},    {"Morse", "bell"},              {"Ping", "message-new-instant"},
      {"Pop", "window-attention"},    {"Purr", "message"},            {"Sosumi", "dialog-warning"},
      {"Submarine", "suspend-error"}, {"Tink", "audio-volume-change"},
  };
  return map;
}


}  // namespace

Tools& tools() {
  // Built on the first call and handed out by mutable reference, so a changed tool path or limit
  // applies to later calls.
  static Tools t;
  return t;
}

// The mutex guards child. A player that has finished by itself can still sit here until stop()
// clears it or a later preview replaces it.
Slot PREVIEW;

std::expected<std::string, app::Failure> sound_path(std::string_view name) {
  bool ok = !name.empty();
  // Plain ASCII ranges do not depend on the locale as isalpha does. They also keep out '/' and
  // '.', so a name cannot point outside the sound folder.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) ok = false;
  if (!ok) return app::fail("bad sound name " + text::quoted(name), "invalid_input");
  return std::string(kSystemFolder) + std::string(name) + ".aiff";
}

std::string theme_name(std::string_view name) {
  auto it = sound_map().find(name);
  return it != sound_map().end() ? it->second : std::string(name);
}

std::filesystem::path local_file(std::string_view system_path) {
  // "/System/Library/Sounds/Glass.aiff" is cut to "Glass", mapped to "complete" and ends as
  // complete.oga in the sound folder. Both cuts are conditional, so a bare name works as well.
  std::string_view name = system_path;
  if (name.starts_with(kSystemFolder)) name.remove_prefix(kSystemFolder.size());
  if (name.ends_with(".aiff")) name.remove_suffix(5);
  return tools().sound_folder / (theme_name(name) + ".oga");
}

std::expected<process::Command, app::Failure> sound_command(std::string_view name) {
  auto path = sound_path(name);
  if (!path) return std::unexpected(path.error());
  return process::Command(tools().player.string(), {local_file(*path).string()});
}

std::uint64_t parse_duration(std::string_view output) {
  std::string text = text::lossy_utf8(output);
  size_t pos = 0;
  // The first line with the prefix decides the result, and later lines are not read. Empty text
  // still makes one pass, with an empty line, and falls through to 1500.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string t(text::trim(line));
    constexpr std::string_view prefix = "estimated duration:";
    if (std::string_view(t).starts_with(prefix)) {
      std::string rest(text::trim(std::string_view(t).substr(prefix.size())));
      // For "estimated duration: 1.234 sec" this leaves "1.234", which becomes 1234 ms. Without a
      // space find gives npos and the whole rest is kept.
      rest = rest.substr(0, rest.find(' '));
      char* stop = nullptr;
      errno = 0;
      double seconds = std::strtod(rest.c_str(), &stop);
      // The number must fill the whole word: "1.2x" counts as unreadable and gives the 1500
      // fallback.
      if (rest.empty() || stop != rest.c_str() + rest.size()) return 1500;
      double ms = std::round(seconds * 1000.0);
      // strtod also accepts "nan", and comparisons with NaN are false, so it needs its own test.
      if (std::isnan(ms) || ms <= 0) return 0;
      // Converting a double beyond the integer's range is undefined, so large values and infinity
      // are capped before the cast.
      if (ms >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        return std::numeric_limits<std::uint64_t>::max();
      return static_cast<std::uint64_t>(ms);
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  return 1500;
}

std::expected<std::string, app::Failure> probe(const std::string& system_path) {
  process::Command command(tools().probe.string(), {"-D", local_file(system_path).string()});
  process::RunOptions options;
  options.timeout = tools().probe_deadline;
  options.out_cap = 4096;
  options.err_cap = 4096;
  auto run = process::run(command, options);
  if (!run) {
    // Only a probe that could not start is an error. After other failures the empty text makes
    // parse_duration answer 1500.
    if (run.error().kind == process::Failure::Kind::not_started)
      return app::fail(os_error(run.error().code.value()), "not_installed");
    return std::string();  // timed out or unreadable: no duration line
  }
  // The probe answers the length in seconds; put it in the line the reader knows.
  std::string seconds(text::trim(run->out));
  if (seconds.empty()) return std::string();
  return "estimated duration: " + seconds + " sec\n";
}

void stop() {
  std::optional<process::Child> child;
  {
    std::lock_guard lock(PREVIEW.mutex);
    child = std::move(PREVIEW.child);
    // Moving out of an optional leaves it engaged with a moved-from child, so the reset is what
    // empties the slot. The kill stays under the lock, which keeps the limit thread from looking
    // at the slot meanwhile.
    PREVIEW.child.reset();
    if (child) child->kill_and_reap();
  }
}

namespace {

// The player, ended after the play limit at most.
std::expected<process::Child, app::Failure> start_player(process::Command command) {
  command.new_process_group = true;
  auto child = process::Child::spawn(command);
  if (!child) return app::fail(os_error(child.error().value()), "not_installed");
  return std::move(*child);
}

}  // namespace

std::expected<std::uint64_t, app::Failure> preview(std::string_view name) {
  auto command = sound_command(name);
  if (!command) return std::unexpected(command.error());
  // Comes after the name check, so a bad name leaves the current preview playing. A probe or
  // player that fails later finds it already stopped.
  stop();
  auto path = sound_path(name);
  // The same name has already passed this check inside sound_command, so path holds a value.
  auto output = probe(*path);
  if (!output) return std::unexpected(output.error());
  std::uint64_t ms = parse_duration(*output);
  auto player = start_player(std::move(*command));
  if (!player) return std::unexpected(player.error());
  // Read before the child is moved into the slot; the limit thread recognises its own player by
  // this number.
  pid_t pid = player->pid();
  {
    std::lock_guard lock(PREVIEW.mutex);
    PREVIEW.child = std::move(*player);
  }
  try {
    // Ends a preview still playing at the play limit; a later preview has another pid.
    std::thread([pid, limit = tools().play_limit] {
      // Sleeps before taking the lock, so stop() and new previews are not held up for the whole
      // limit.
      std::this_thread::sleep_for(limit);
      std::lock_guard lock(PREVIEW.mutex);
      if (PREVIEW.child && PREVIEW.child->pid() == pid && !PREVIEW.child->status()) {
        PREVIEW.child->kill_and_reap();
        PREVIEW.child.reset();
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return ms;
}

std::expected<void, app::Failure> play(std::string_view name) {
  auto command = sound_command(name);
  if (!command) return std::unexpected(command.error());
  auto player = start_player(std::move(*command));
  if (!player) return std::unexpected(player.error());
  // Copied here so that the detached thread does not read the shared tools.
  auto limit = tools().play_limit;
  try {
    // The waiter owns the player and ends with it; nothing waits for a sound, so it is detached.
    std::thread([child = std::move(*player), limit]() mutable {
      (void)child.wait_or_kill(std::chrono::steady_clock::now() + limit, std::chrono::milliseconds(100));
    }).detach();
  } catch (const std::system_error&) {
    // The player was moved into the failed thread's closure and is killed there.
  }
  return {};
}

}  // namespace commands::sound
