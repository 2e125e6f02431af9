/*
 * Keeps window geometry between runs as one JSON object keyed by window label. `load` and `save`
 * both filter labels through `kept`, so an excluded window neither enters the map from disk nor
 * reaches the file from the map. Reading drops an entry that does not fit and goes on with the
 * next, while saving replaces the whole file, so an entry dropped by `load` is gone once that map
 * is saved.
 */
#include "desktop/shell/window_state.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/read.h"
#include "core/jsonio.h"
#include "core/paths.h"

namespace window_state {

std::filesystem::path file() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty value falls back to ~/.config, so the path never depends on the working
  // directory.
  std::filesystem::path base = (xdg != nullptr && *xdg == '/') ? std::filesystem::path(xdg)
                                                               : paths::home() / ".config";
  return base / "dev.oru.tamberly" / ".window-state.json";
}

bool kept(std::string_view label) { return label != "tray" && label != "island"; }

// The cap of the window-state file: a few numbers per window.
constexpr std::size_t MAX_STATE_FILE = std::size_t{1} << 20;

States load(const std::filesystem::path& path) {
  States out;
  auto text = fsutil::read_regular(path, MAX_STATE_FILE);
  if (!text) return out;
  auto parsed = jsonio::parse(*text);
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [label, v] : parsed->items()) {
    if (!v.is_object() || !kept(label)) continue;
    auto num = [&](const char* k) -> std::optional<int> {
      auto it = v.find(k);
      if (it == v.end() || !it->is_number_integer()) return std::nullopt;
      const auto n = it->get<long long>();
      // This limit keeps the cast to int exact.
      if (n < -1000000 || n > 1000000) return std::nullopt;
      return static_cast<int>(n);
    };
    auto x = num("x"), y = num("y"), w = num("width"), h = num("height");
    auto m = v.find("maximized");
    // Positions may be zero or negative; only the sizes need to be at least 1.
    if (!x || !y || !w || !h || *w < 1 || *h < 1 || m == v.end() || !m->is_boolean()) continue;
    out[label] = State{*x, *y, *w, *h, m->get<bool>()};
  }
  return out;
}

std::optional<std::string> save(const std::filesystem::path& path, const States& states) {
  jsonio::Json doc = jsonio::Json::object();
  for (const auto& [label, s] : states) {
    if (!kept(label)) continue;
    doc[label] = {{"x", s.x}, {"y", s.y}, {"width", s.width}, {"height", s.height},
                  {"maximized", s.maximized}};
  }
  // The directory must exist before the atomic write can put a file in it.
  if (auto made = fsutil::create_private_dirs(path.parent_path()); !made) return made.error().message();
  auto written = fsutil::atomic_write(path, jsonio::pretty(doc), 0600);
  if (!written) return written.error().message();
  return std::nullopt;
}

}  // namespace window_state
