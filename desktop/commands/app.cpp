#include "desktop/commands/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "desktop/commands/sound.h"
#include "desktop/host/command_kit.h"
#include "core/fsutil/fd.h"
#include "core/machine/devices.h"
#include "core/paths.h"
#include "core/platform/idle.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace commands {

std::string os_error(int code) { return text::os_error(code); }

namespace {

// Paths equal name by name: repeated and trailing separators make no difference.
bool same_path(const fs::path& a, const fs::path& b) {
  auto names = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p)
      if (!part.empty()) out.push_back(part);
    return out;
  };
  return names(a) == names(b);
}

}  // namespace

std::expected<void, app::Failure> install_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  auto status = fs::symlink_status(link, ec);
  if (!ec && fs::exists(status)) {
    if (!fs::is_symlink(status))
      return app::fail(link.string() + " exists and isn't a symlink; remove it first", "refused");
    auto current = fs::read_symlink(link, ec);
    if (!ec && same_path(current, target)) return {};
    return app::fail(link.string() + " points somewhere else; remove it first", "refused");
  }
  if (!link.has_parent_path()) return app::fail("bad link path", "invalid_input");
  fs::create_directories(link.parent_path(), ec);
  if (ec) return app::fail(os_error(ec.value()), "storage_failed");
  fs::create_symlink(target, link, ec);
  if (ec) return app::fail(os_error(ec.value()), "storage_failed");
  return {};
}

void migrate_link() {
  // Without an absolute home there is no ~/.local/bin to speak of; a relative one would land in
  // whatever folder the program was started from.
  fs::path home = paths::home();
  if (home.empty() || !home.is_absolute()) return;
  fs::path bin = home / ".local/bin";
  std::error_code ec;
  bool old_is_link = fs::is_symlink(fs::symlink_status(bin / "vossaline", ec));
  if (ec) old_is_link = false;
  struct stat st;
  bool new_missing = ::lstat((bin / "quillmore").c_str(), &st) != 0;
  auto program = paths::bundled_binary("quillmore");
  if (old_is_link && new_missing && program) (void)install_link(*program, bin / "quillmore");
}

std::expected<std::uint64_t, app::Failure> idle_seconds() {
  auto list = machine::devices::devices();
  if (!list || list->empty()) return 0;
  auto seconds = platform::idle::seconds();
  if (!seconds) return app::fail("no HIDIdleTime", "unsupported");
  return *seconds;
}

std::string clean_download_name(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    size_t len = text::decode_utf8(name, i, cp);
    if (len == 0) {
      // A byte that is not UTF-8 counts as one character.
      out += '_';
      ++i;
      continue;
    }
    if (len == 1 && (std::isalnum(static_cast<unsigned char>(name[i])) || name[i] == '.' || name[i] == '_' || name[i] == '-'))
      out += name[i];
    else
      out += '_';
    i += len;
  }
  return out;
}

std::expected<std::string, app::Failure> save_download(const fs::path& downloads, std::string_view name,
                                                       std::string_view body) {
  std::string clean = clean_download_name(name);
  std::string stem = clean, ext = "txt";
  if (auto dot = clean.rfind('.'); dot != std::string::npos) {
    stem = clean.substr(0, dot);
    ext = clean.substr(dot + 1);
  }
  for (int n = 0; n < 1000; ++n) {
    std::string file = n == 0 ? stem + "." + ext : stem + "-" + std::to_string(n) + "." + ext;
    fs::path path = downloads / file;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return app::fail(os_error(errno), "storage_failed");
    }
    fsutil::Fd owned(fd);
    if (auto written = fsutil::write_all(fd, body); !written)
      return app::fail(os_error(written.error().value()), "storage_failed");
    return path.string();
  }
  return app::fail("too many files with this name", "storage_failed");
}

app::Face face_from(std::string_view text) {
  if (text == "working") return app::Face::working;
  if (text == "needs") return app::Face::needs;
  if (text == "done") return app::Face::done;
  if (text == "offline") return app::Face::offline;
  return app::Face::rest;
}

namespace {

constexpr int W = 44, H = 36;
using Image = std::array<std::uint8_t, W * H * 4>;

// The figure is described by coverage tests over the plane (pixel (x, y) spans x..x+1, y..y+1)
// and drawn anti-aliased by sampling each pixel 4 x 4 times.

// The woolly head: an ellipse with a scalloped edge, and a rounded tuft on top.
bool head(double x, double y) {
  const double dx = (x - 21.5) / 20.5, dy = (y - 18) / 14.5;
  const double r = std::sqrt(dx * dx + dy * dy);
  const double a = std::atan2(dy, dx);
  if (r <= 1.0 + 0.06 * std::cos(10 * a) && y < 29) return true;
  return x >= 16 && x <= 30 && y >= 1 && y <= 5 && std::hypot(x - 23, (y - 4.5) * 2.2) <= 7.5;
}

// The face opening: a rounded rectangle over x 10-33, y 13-27.
bool face(double x, double y) {
  if (x < 10 || x > 34 || y < 13 || y > 28) return false;
  const double rx = std::clamp(x, 13.0, 31.0), ry = std::clamp(y, 16.0, 25.0);
  return std::hypot(x - rx, y - ry) <= 3;
}

// Two stubby legs under the head, down to y 34.
bool legs(double x, double y) { return y >= 27 && y < 35 && ((x >= 13 && x < 18) || (x >= 26 && x < 31)); }

// The eyes of each face, inside the opening, centred on x 17.5 and 26.5.
bool eyes(app::Face face_kind, double x, double y) {
  auto both = [&](auto shape) { return shape(x - 17.5, y) || shape(x - 26.5, y); };
  switch (face_kind) {
    case app::Face::rest:  // short dashes, with a fainter row drawn by the sampling below them
      return both([](double dx, double yy) { return std::abs(dx) < 2.5 && yy >= 20 && yy < 22; });
    case app::Face::working:
    case app::Face::needs:  // open square eyes
      return both([](double dx, double yy) { return std::abs(dx) < 1.6 && yy >= 18 && yy < 21.5; });
    case app::Face::done:  // upturned arcs
      return both([](double dx, double yy) {
        const double r = std::hypot(dx, yy - 22);
        return yy <= 22 && r >= 1.6 && r <= 2.9;
      });
    case app::Face::offline:  // small crosses
      return both([](double dx, double yy) {
        const double dy = yy - 20;
        return std::abs(dx) < 2.2 && std::abs(dy) < 2.2 && (std::abs(dx - dy) < 0.8 || std::abs(dx + dy) < 0.8);
      });
  }
  return false;
}

bool mouth(double x, double y) { return x >= 20.5 && x < 23.5 && y >= 23.5 && y < 25; }

// Average of a shape's samples over one pixel.
template <class F>
double coverage(int px, int py, F inside) {
  int hits = 0;
  for (int sy = 0; sy < 4; ++sy)
    for (int sx = 0; sx < 4; ++sx) hits += inside(px + (sx + 0.5) / 4, py + (sy + 0.5) / 4);
  return hits / 16.0;
}

using Colour = std::array<double, 3>;

// One face. The template faces are black with alpha only; "needs" is drawn in its own colours.
Image draw(app::Face face_kind) {
  Image px{};
  const bool colour = face_kind == app::Face::needs;
  const double strength = face_kind == app::Face::offline ? 115 / 255.0 : 1.0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double body = coverage(x, y, [](double u, double v) { return (head(u, v) && !face(u, v)) || legs(u, v); });
      const double opening = coverage(x, y, [](double u, double v) { return head(u, v) && face(u, v); });
      const double ink = coverage(x, y, [&](double u, double v) {
        return face(u, v) && (eyes(face_kind, u, v) || (colour && mouth(u, v)));
      });
      auto* p = &px[(y * W + x) * 4];
      if (!colour) {
        const double a = std::clamp(body + ink, 0.0, 1.0) * strength;
        p[3] = static_cast<std::uint8_t>(std::lround(a * 255));
        continue;
      }
      // White wool with a grey outline and a soft shadow, an orange face, dark eyes and mouth.
      const double shadow = coverage(x, y, [](double u, double v) { return head(u - 1, v - 1) || legs(u - 1, v - 1); });
      const double inner = coverage(x, y, [](double u, double v) {
        return (head(u + 1.2, v) && head(u - 1.2, v) && head(u, v + 1.2) && head(u, v - 1.2) && !face(u, v)) ||
               (legs(u, v) && v < 33.8);
      });
      const Colour grey{128, 128, 128}, white{255, 255, 255}, orange{245, 140, 40}, dark{40, 30, 30};
      Colour c{0, 0, 0};
      double a = shadow * 70 / 255.0;
      auto over = [&](const Colour& top, double alpha) {
        const double out = alpha + a * (1 - alpha);
        if (out <= 0) return;
        for (int i = 0; i < 3; ++i) c[i] = (top[i] * alpha + c[i] * a * (1 - alpha)) / out;
        a = out;
      };
      over(grey, body);
      over(white, std::min(inner, body));
      over(orange, opening);
      over(dark, ink);
      for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>(std::lround(c[i]));
      p[3] = static_cast<std::uint8_t>(std::lround(std::clamp(a, 0.0, 1.0) * 255));
    }
  return px;
}

}  // namespace

const std::uint8_t* face_image(app::Face face) {
  // Each face is drawn the first time it is asked for: the start shows only the rest face, and
  // drawing all five there held the shell's loop before it ran.
  static std::array<std::once_flag, 5> drawn;
  static std::array<Image, 5> images;
  const auto i = static_cast<std::size_t>(face);
  std::call_once(drawn[i], [&] { images[i] = draw(face); });
  return images[i].data();
}

std::expected<void, app::Failure> not_translocated(const std::filesystem::path& exe) {
  if (text::lossy_utf8(exe.native()).find("/AppTranslocation/") != std::string::npos)
    return app::fail("Move Quillmore to /Applications first", "refused");
  return {};
}

std::expected<std::string, app::Failure> cli_install() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  // Without the program's own path the bundled one cannot be found beside it.
  if (ec) return app::fail(os_error(ec.value()), "not_installed");
  if (auto ok = not_translocated(exe); !ok) return std::unexpected(ok.error());
  auto target = paths::bundled_binary("quillmore").value_or(exe.parent_path() / "quillmore");
  if (!std::filesystem::is_regular_file(target, ec))
    return app::fail("this build has no bundled quillmore (run the .app)", "not_installed");
  auto home = paths::home();
  if (home.empty() || !home.is_absolute()) return app::fail("bad link path", "invalid_input");
  auto link = home / ".local/bin/quillmore";
  if (auto ok = install_link(target, link); !ok) return std::unexpected(ok.error());
  return text::lossy_utf8(link.native());
}

}  // namespace commands

// ---- this area's commands: argument structs and handlers ----

namespace commands::calls {
namespace {

using command_kit::Ctx;
using command_kit::Reply;
using command_kit::on;
using command_kit::null_reply;
using command_kit::json_reply;
using command_kit::text_reply;

// With `ask`, a Quit button's: the same way as the menus' Quit, which asks while terminals are
// open; without, at once (the answer to that question).
struct AppQuit {
  std::optional<bool> ask;
};
Reply app_quit(Ctx& c, const AppQuit& a) {
  if (a.ask.value_or(false)) c.handle.shell.request_quit();
  else c.handle.shell.exit(0);
  return null_reply();
}

Reply app_relaunch(Ctx& c) {
  c.handle.shell.relaunch();
  return null_reply();
}

struct MenuSet {
  std::vector<menu::Group> groups;
};
Reply menu_set(Ctx& c, const MenuSet& a) {
  // The shell fails only for a window it does not have.
  auto r = c.handle.shell.menu_set(a.groups);
  if (!r) return app::fail(r.error(), "not_found");
  return null_reply();
}

struct TraySet {
  std::string face, title, tooltip;
};
Reply tray_set(Ctx& c, const TraySet& a) {
  if (!c.handle.shell.has_tray()) return app::fail("no tray", "unsupported");
  app::TrayLook look;
  look.face = commands::face_from(a.face);
  look.rgba = commands::face_image(look.face);
  look.template_image = look.face != app::Face::needs;
  if (!a.title.empty()) look.title = a.title;
  look.tooltip = a.tooltip;
  // The shell fails only when its icon has gone meanwhile.
  auto r = c.handle.shell.tray_set(look);
  if (!r) return app::fail(r.error(), "unsupported");
  return null_reply();
}

struct SoundName {
  std::string name;
};
Reply play_sound(Ctx&, const SoundName& a) {
  auto r = commands::sound::play(a.name);
  if (!r) return std::unexpected(r.error());
  return null_reply();
}

Reply sound_preview(Ctx&, const SoundName& a) {
  auto r = commands::sound::preview(a.name);
  if (!r) return std::unexpected(r.error());
  return json_reply(*r);
}

Reply sound_stop(Ctx&) {
  commands::sound::stop();
  return null_reply();
}

struct SaveDownload {
  std::string name, text;
};
Reply save_download(Ctx&, const SaveDownload& a) {
  auto home = paths::home();
  if (home.empty() || !home.is_absolute()) return app::fail("unknown path", "storage_failed");
  auto r = commands::save_download(home / "Downloads", a.name, a.text);
  if (!r) return std::unexpected(r.error());
  return text_reply(*r);
}

Reply idle_seconds(Ctx&) {
  auto r = commands::idle_seconds();
  if (!r) return std::unexpected(r.error());
  return json_reply(*r);
}

Reply mouse_downs(Ctx& c) { return json_reply(c.handle.shell.mouse_downs()); }
Reply mouse_pressed(Ctx& c) { return json_reply(c.handle.shell.mouse_pressed()); }

Reply cli_install(Ctx&) {
  auto link = commands::cli_install();
  if (!link) return std::unexpected(link.error());
  return text_reply(*link);
}

// Each command's handler, in the order of the area's table entries.
constexpr command_table::Handler handlers[] = {
    on<"app_quit", app_quit>(),
    on<"app_relaunch", app_relaunch>(),
    on<"menu_set", menu_set>(),
    on<"tray_set", tray_set>(),
    on<"play_sound", play_sound>(),
    on<"sound_preview", sound_preview>(),
    on<"sound_stop", sound_stop>(),
    on<"save_download", save_download>(),
    on<"idle_seconds", idle_seconds>(),
    on<"mouse_downs", mouse_downs>(),
    on<"mouse_pressed", mouse_pressed>(),
    on<"cli_install", cli_install>(),
};
static_assert(command_table::pairs(handlers, Commands::table),
              "each table entry of this area needs exactly one handler here, at the same place");

}  // namespace
}  // namespace commands::calls

std::span<const command_table::Handler> commands::Commands::handlers() { return calls::handlers; }
