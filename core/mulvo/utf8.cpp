/*
 * Steps through bytes by the length of each valid sequence; `lossy` replaces what fails the test
 * and `valid` stops at it.
 */
#include "mulvo/utf8.h"

namespace mulvo::utf8 {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t sequence_length(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values above U+10FFFF: C0 80 decodes to 0, below the
  // two-byte minimum 0x80.
  if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (size_t n = sequence_length(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // Skips one byte only, so a cut-off E2 82 at the end gives two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool valid(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace mulvo::utf8
