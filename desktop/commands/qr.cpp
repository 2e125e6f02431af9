/*
 * Encodes a text with libqrencode and draws the result as a single SVG path, one 8 x 8 square for
 * each dark module over a background of full size.
 */
#include "desktop/commands/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace commands::qr {

namespace {

constexpr int MODULE = 8;

struct Free {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::expected<std::string, app::Failure> svg(std::string_view data) {
  // The encoder reads a NUL-terminated string; a NUL inside the data would cut it short.
  if (data.find('\0') != std::string_view::npos) return app::fail("QR data holds a NUL byte", "invalid_input");
  std::string text(data);
  // The failure branch reads errno to tell the causes apart, so a value left by an earlier call
  // must not be there.
  errno = 0;
  std::unique_ptr<QRcode, Free> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1));
  if (!code) {
    const int error = errno;
    if (error == ERANGE) return app::fail("data too long for a QR code", "invalid_input");
    // The encoder refuses empty data (EINVAL); otherwise it ran out of memory.
    return app::fail(std::string("QR encoding failed: ") + std::strerror(error),
                     error == EINVAL ? "invalid_input" : "busy");
  }
  const int n = code->width;
  const std::string side = std::to_string(n * MODULE);
  std::string out = R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width=")" + side + R"(" height=")" + side +
                    R"(" viewBox="0 0 )" + side + " " + side + R"(" shape-rendering="crispEdges">)";
  out += R"(<rect x="0" y="0" width=")" + side + R"(" height=")" + side + R"(" fill="#F2EADF"/>)";
  out += R"(<path fill="#14161D" d=")";
  // The low bit of a module's byte is its colour, 1 for dark. A dark module at row 2, column 3
  // adds "M24 16h8v8h-8z", a closed square whose top left corner is at x 24, y 16; light modules
  // add nothing and let the background show.
  for (int row = 0; row < n; ++row)
    for (int col = 0; col < n; ++col)
      if (code->data[row * n + col] & 1)
        out += "M" + std::to_string(col * MODULE) + " " + std::to_string(row * MODULE) + "h8v8h-8z";
  out += R"("/></svg>)";
  return out;
}

}  // namespace commands::qr
