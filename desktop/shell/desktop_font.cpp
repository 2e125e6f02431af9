/*
 * Builds the CSS rule that carries the font family, escaping what would end its string early.
 */
#include "desktop/shell/desktop_font.h"

#include <cstdio>

namespace desktop_font {

std::string style_sheet(std::string_view family) {
  if (family.empty()) return {};
  std::string quoted = "\"";
  for (unsigned char c : family) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      // The trailing space ends the escape, so a hex digit after it stays text.
      std::snprintf(hex, sizeof hex, "\\%x ", c);
      quoted += hex;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  quoted += '"';
  return ":root { --desktop-font: " + quoted + "; }";
}

}  // namespace desktop_font
