/*
 * Each command here turns the front end's plain arguments into a call on the provider, history or
 * launcher code and packs the outcome into an `app::Reply`: JSON text on success, the callee's
 * error otherwise. Provider names are parsed before any key or model call, so an unknown one stops
 * there. Commands with nothing to give back answer the JSON text `null`. `reveal_path` is the one
 * with real decisions, since it chooses between opening a path and showing it in the file manager.
 */
#include "assistant_commands.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <filesystem>

#include "assistant/history.h"
#include "assistant/provider.h"
#include "assistant/web_url.h"
#include "paths.h"
#include "platform/launcher.h"
#include "text.h"

namespace assistant::commands {
namespace {

namespace fs = std::filesystem;

// Extensions without the dot and in lower case, because `reveal_path` strips the dot and folds the
// case before it searches here. The array size must grow with the list: a longer list does not
// compile, and a size left too large would pad the end with empty entries.
constexpr std::array<std::string_view, 15> IN_PLACE = {"mp4",  "mov", "m4v", "mkv", "mp3",  "wav",  "m4a", "aac",
                                                       "ogg",  "pdf", "htm", "webm", "flac", "opus", "html"};

// Success carries no value, so it becomes the four characters `null`, which is valid JSON; an
// error passes through unchanged.
app::Reply null_or(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

}  // namespace

app::Reply keys() {
  // The qualifier matters: a bare `keys()` would find this function itself rather than the one in
  // `assistant`.
  auto list = assistant::keys();
  if (!list) return std::unexpected(list.error());
  return to_json(*list);
}

app::Reply key_set(const std::string& provider, const std::string& key) {
  auto p = parse_provider(provider);
  if (!p) return std::unexpected(p.error());
  return null_or(set_key(*p, key));
}

app::Reply key_remove(const std::string& provider) {
  auto p = parse_provider(provider);
  if (!p) return std::unexpected(p.error());
  return null_or(remove_key(*p));
}

app::Reply models(const std::string& provider) {
  auto p = parse_provider(provider);
  if (!p) return std::unexpected(p.error());
  auto list = assistant::models(*p);
  if (!list) return std::unexpected(list.error());
  return to_json(*list);
}

app::Reply history_get() {
  auto v = history::history_get(paths::data_dir());
  if (!v) return std::unexpected(v.error());
  return jsonio::compact(*v);
}

app::Reply history_set(const jsonio::Json& value) { return null_or(history::history_set(paths::data_dir(), value)); }

app::Reply history_clear() { return null_or(history::history_clear(paths::data_dir())); }

app::Reply reveal_path(const std::optional<std::string>& machine, const std::string& path, std::optional<bool> show) {
  // Any present value is refused, even an empty string, so a caller must leave the machine out to
  // mean this computer.
  if (machine) return std::unexpected(std::string("Only paths on this machine open"));
  auto expanded = paths::expand_home(path);
  if (expanded.empty() || !expanded.native().starts_with('/'))
    return std::unexpected(std::string("Path must be absolute"));
  std::error_code ec;
  // Symbolic links are resolved first, so the choice below rests on the real target: a link
  // `notes.pdf` that leads to `run.sh` is judged as `sh`. A path that does not exist fails here.
  auto canonical = fs::canonical(expanded, ec);
  if (ec) return std::unexpected(ec.message());
  // A failure here is not returned: `ec` makes both flags below false, so the path is revealed
  // instead of opened.
  auto st = fs::status(canonical, ec);
  auto ext = canonical.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  // `Photos` counts as plain and opens, while `Tool.app` has an extension and is only revealed.
  // `show` plays no part for folders.
  bool plain_folder = !ec && fs::is_directory(st) && ext.empty();
  std::string folded = ext;
  // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values,
  // which bytes above 127 can be as `char`.
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // For example `Clip.MP4` folds to `mp4`, is found in the list and opens; with `show` true, the
  // same file is revealed.
  bool in_place = !show.value_or(false) && !ec && fs::is_regular_file(st) && !ext.empty() && text::valid_utf8(ext) &&
                  std::find(IN_PLACE.begin(), IN_PLACE.end(), folded) != IN_PLACE.end();
  if (plain_folder || in_place) return null_or(platform::launcher::open(canonical.native()));
  return null_or(platform::launcher::reveal(canonical.native()));
}

app::Reply open_url(const std::string& url) {
  if (!web_url(url)) return std::unexpected(std::string("Only web links open"));
  return null_or(platform::launcher::open(url));
}

}  // namespace assistant::commands
