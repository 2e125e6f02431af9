/*
 * Assembles what the shell needs before a window exists: a configuration with one window at its
 * default settings, the caller's assets, a drawn icon, the package details and a new permission
 * authority. `build_context` joins these and takes over the asset table.
 */
#include "desktop/host/context.h"

// `ApplicationConfig::version` holds its own string, so a version change has to be made in both
// places.
std::string PackageInfo::version() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

namespace {

// The application icon at 32 x 32: the woolly figure, white on the brand's orange disc.
std::array<std::uint8_t, 32 * 32 * 4> make_icon() {
  // Starts all zero, so the pixels skipped outside the disc stay fully transparent.
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Measured from pixel centres, so x = 0 gives -15.5 and x = 31 gives 15.5, which keeps the
      // disc symmetric.
      double dx = x + 0.5 - 16, dy = y + 0.5 - 16;
      auto* p = &px[(y * 32 + x) * 4];
      if (dx * dx + dy * dy > 15.5 * 15.5) continue;
      // An ellipse with half-axes 9 and 8; the smaller one below, 5 by 4, is cut out of it and
      // stays orange.
      bool wool = (dx * dx) / 81 + ((dy + 1) * (dy + 1)) / 64 <= 1;
      bool face = (dx * dx) / 25 + ((dy + 1) * (dy + 1)) / 16 <= 1;
      if (wool && !face) p[0] = 255, p[1] = 255, p[2] = 255;
      else p[0] = 245, p[1] = 140, p[2] = 40;
      p[3] = 255;
    }
  }
  return px;
}

}  // namespace

ApplicationConfig application_config() {
  ApplicationConfig c;
  c.windows.push_back(WindowSettings{});
  c.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data:";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/icon.icns", "icons/icon.png"};
  // No key is built in: the update key is a setting of the installed copy (shell/updater.h).
  c.updater_json =
      "{\"endpoints\":[\"https://releases.oru.dev/tamberly/releases/latest/download/latest.json\","
      "\"https://update.oru.dev/update/{{target}}/{{arch}}/{{current_version}}\"],"
      "\"pubkey\":\"\"}";
  return c;
}

ApplicationContext build_context(AssetTable table) {
  // Static because the context keeps only a pointer to the pixels; a local array would leave it
  // dangling.
  static const auto icon = make_icon();
  return ApplicationContext{application_config(), std::move(table), &icon, PackageInfo{},
                            std::make_unique<PermissionAuthority>()};
}
