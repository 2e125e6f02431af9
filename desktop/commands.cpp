/*
 * Installs the `quillmore` command-line link, reports idle time, saves downloads and draws the
 * small status faces. `cli_install` and `migrate_link` both settle on a target program and hand it
 * to `install_link`, which never replaces anything already at the link's path. `save_download`
 * cleans the name first and then claims an unused file name. `face_from` turns a word into a face,
 * and `face_image` returns its pixels, which are drawn once and kept in static storage. Expected
 * failures come back as text in `std::expected`.
 */
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "fsutil/fd.h"
#include "machine/devices.h"
#include "paths.h"
#include "platform/idle.h"
#include "text.h"

namespace fs = std::filesystem;

namespace commands {

std::string os_error(int code) { return text::os_error(code); }

std::expected<void, std::string> install_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  // This looks at the link itself and not at what it leads to, so a dangling link still counts as
  // present. If the look-up fails, control falls through to the creation steps, which report their
  // own error.
  auto status = fs::symlink_status(link, ec);
  if (!ec && fs::exists(status)) {
    if (!fs::is_symlink(status)) return std::unexpected(link.string() + " exists and isn't a symlink; remove it first");
    auto current = fs::read_symlink(link, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    // The stored target is compared as written, without resolving either path. A link that reaches
    // the same file by another route is therefore refused, while repeating an identical install
    // succeeds and changes nothing.
    if (current == target) return {};
    return std::unexpected(link.string() + " points somewhere else; remove it first");
  }
  if (link.has_parent_path()) {
    fs::create_directories(link.parent_path(), ec);
    if (ec) return std::unexpected(os_error(ec.value()));
  }
  // Creation fails if something has appeared at this path since the check above, so a late arrival
  // is reported and not overwritten.
  fs::create_symlink(target, link, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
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
  // The new link is made only when the old name is a symlink, the new name is free and a bundled
  // program exists. The result is dropped, so a failure leaves the old link working as before.
  if (old_is_link && new_missing && program) (void)install_link(*program, bin / "quillmore");
}

std::expected<std::uint64_t, std::string> idle_seconds() {
  auto list = machine::devices::devices();
  // With no devices, or no readable list, the answer is 0 and the platform's idle counter is not
  // consulted.
  if (!list || list->empty()) return 0;
  auto seconds = platform::idle::seconds();
  if (!seconds) return std::unexpected(std::string("no HIDIdleTime"));
  return *seconds;
}

// Keeps ASCII letters, digits, dot, underscore and hyphen, and puts one underscore for each other
// character, however many bytes it has. Separators go too, so "a/é.txt" becomes "a__.txt" and
// stays a single path component.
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

std::expected<std::string, std::string> save_download(const fs::path& downloads, std::string_view name,
                                                      std::string_view body) {
  std::string clean = clean_download_name(name);
  std::string stem = clean, ext = "txt";
  // The split is at the last dot: "a.tar.gz" gives stem "a.tar" and extension "gz", so its second
  // copy is "a.tar-1.gz". A name without a dot gets "txt".
  if (auto dot = clean.rfind('.'); dot != std::string::npos) {
    stem = clean.substr(0, dot);
    ext = clean.substr(dot + 1);
  }
  for (int n = 0; n < 1000; ++n) {
    std::string file = n == 0 ? stem + "." + ext : stem + "-" + std::to_string(n) + "." + ext;
    fs::path path = downloads / file;
    // O_EXCL makes the existence test and the creation one step, so an existing file or symlink is
    // never opened. EEXIST moves on to the next number; another error ends the search.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error(errno));
    }
    fsutil::Fd owned(fd);
    size_t done = 0;
    // A write may take only part of the body, so `done` marks where the next one resumes. An
    // interrupted call is repeated from the same place.
    while (done < body.size()) {
      ssize_t w = ::write(fd, body.data() + done, body.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      done += static_cast<size_t>(w);
    }
    return path.string();
  }
  return std::unexpected(std::string("too many files with this name"));
}

// An unknown word gives the rest face and not an error.
app::Face face_from(std::string_view text) {
  if (text == "working") return app::Face::working;
  if (text == "needs") return app::Face::needs;
  if (text == "done") return app::Face::done;
  if (text == "offline") return app::Face::offline;
  return app::Face::rest;
}

namespace {

// An image is 44 by 36 pixels of four bytes each, stored row by row: pixel (2, 1) starts at (1 *
// 44 + 2) * 4 = 184.
constexpr int W = 44, H = 36;
using Image = std::array<std::uint8_t, W * H * 4>;

struct Painter {
  Image px{};
  // Replaces the pixel without blending, so a colour with alpha 0 cuts a hole in what was drawn
  // before. Points outside the image are ignored.
  void put(int x, int y, std::array<std::uint8_t, 4> c) {
    if (x < 0 || y < 0 || x >= W || y >= H) return;
    auto* p = &px[(y * W + x) * 4];
    p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = c[3];
  }
  template <class F>
  void fill(F inside, std::array<std::uint8_t, 4> c) {
    // Shapes are tested at pixel centres. A leg from x 15 to 18 thus covers columns 15, 16 and 17,
    // since 18.5 lies outside.
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (inside(x + 0.5, y + 0.5)) put(x, y, c);
  }
};

// The woolly head: a cloud of overlapping discs above two short legs.
bool head(double x, double y) {
  auto disc = [&](double cx, double cy, double r) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
  return disc(22, 15, 11) || disc(13, 13, 7) || disc(31, 13, 7) || disc(17, 7, 6) || disc(27, 7, 6) ||
         disc(12, 21, 6) || disc(32, 21, 6);
}
bool legs(double x, double y) { return y >= 26 && y <= 33 && ((x >= 15 && x <= 18) || (x >= 26 && x <= 29)); }
bool face_hole(double x, double y) {
  double dx = (x - 22) / 8.5, dy = (y - 17) / 6.5;
  return dx * dx + dy * dy <= 1;
}

Image draw(app::Face face) {
  Painter p;
  std::uint8_t alpha = face == app::Face::offline ? 115 : 255;
  std::array<std::uint8_t, 4> ink{0, 0, 0, alpha}, clear{0, 0, 0, 0};
  bool colour = face == app::Face::needs;
  if (colour) {
    // Shadow, grey outline, white wool, orange face.
    p.fill([](double x, double y) { return head(x - 1, y - 1) || legs(x - 1, y - 1); }, {0, 0, 0, 70});
    // Later fills cover earlier ones, so of the shadow, shifted one pixel right and down, only the
    // edge beyond this outline remains.
    p.fill([](double x, double y) { return head(x, y) || legs(x, y); }, {128, 128, 128, 255});
    // A point is white only if the head also covers it 1.2 to each side, above and below, which
    // leaves a grey rim.
    p.fill([](double x, double y) { return head(x + 1.2, y) && head(x - 1.2, y) && head(x, y + 1.2) && head(x, y - 1.2); },
           {255, 255, 255, 255});
    p.fill([](double x, double y) { return legs(x, y); }, {80, 80, 80, 255});
    p.fill(face_hole, {245, 140, 40, 255});
    ink = {40, 30, 30, 255};
    clear = {245, 140, 40, 255};
  } else {
    p.fill([](double x, double y) { return head(x, y) || legs(x, y); }, ink);
    p.fill(face_hole, clear);
    ink = {0, 0, 0, alpha};
  }
  // Both corners are included: (17, 14) to (19, 16) is a 3 by 3 square.
  auto rect = [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) p.put(x, y, ink);
  };
  switch (face) {
    case app::Face::working:
    case app::Face::needs:
      rect(17, 14, 19, 16);
      rect(25, 14, 27, 16);
      if (face == app::Face::needs) rect(21, 19, 23, 20);
      break;
    case app::Face::done:
      for (int i = -2; i <= 2; ++i) {
        // Integer division gives offsets 2, 0, 0, 0, 2, so the ends sit two rows below the middle
        // and the eye arches upward.
        int dy = (i * i) / 2;
        p.put(18 + i, 14 + dy, ink);
        p.put(26 + i, 14 + dy, ink);
      }
      break;
    case app::Face::offline:
      for (int i = -1; i <= 1; ++i) {
        p.put(18 + i, 15 + i, ink), p.put(18 + i, 15 - i, ink);
        p.put(26 + i, 15 + i, ink), p.put(26 + i, 15 - i, ink);
      }
      break;
    case app::Face::rest:
      rect(16, 15, 19, 15);
      rect(25, 15, 28, 15);
      break;
  }
  return p.px;
}

}  // namespace

const std::uint8_t* face_image(app::Face face) {
  // The face's numeric value is the index, so this order must match the enumerators' order. The
  // first call draws all five, and the returned pointer stays valid afterwards.
  static const std::array<Image, 5> images = {draw(app::Face::rest), draw(app::Face::working), draw(app::Face::needs),
                                              draw(app::Face::done), draw(app::Face::offline)};
  return images[static_cast<int>(face)].data();
}

std::expected<void, std::string> not_translocated(const std::filesystem::path& exe) {
  if (text::lossy_utf8(exe.native()).find("/AppTranslocation/") != std::string::npos)
    return std::unexpected(std::string("Move Quillmore to /Applications first"));
  return {};
}

std::expected<std::string, std::string> cli_install() {
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  if (auto ok = not_translocated(exe); !ok) return std::unexpected(ok.error());
  auto target = paths::bundled_binary("quillmore").value_or(exe.parent_path() / "quillmore");
  // Checked before the link is made, so a missing program does not leave a dangling link behind.
  if (!std::filesystem::is_regular_file(target, ec))
    return std::unexpected(std::string("this build has no bundled quillmore (run the .app)"));
  auto home = paths::home();
  if (home.empty() || !home.is_absolute()) return std::unexpected(std::string("bad link path"));
  auto link = home / ".local/bin/quillmore";
  if (auto ok = install_link(target, link); !ok) return std::unexpected(ok.error());
  return text::lossy_utf8(link.native());
}

}  // namespace commands
