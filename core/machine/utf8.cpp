/*
 * Walks UTF-8 text one scalar value at a time through a single decoder, whose result is the number
 * of bytes used, with 0 taken as invalid. `decode` gives up at invalid input, `trim` stops there,
 * and `first_chars` steps over it.
 */
#include "core/machine/utf8.h"
#include "core/text.h"

namespace machine::utf8 {

namespace {

std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp) {
  return text::decode_utf8(s, i, cp);
}

}  // namespace

std::optional<std::vector<char32_t>> decode(std::string_view text) {
  std::vector<char32_t> out;
  // The byte count is an upper bound, as each scalar value takes at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = decode_one(text, i, cp);
    if (n == 0) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string_view trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    char32_t cp = 0;
    std::size_t n = decode_one(text, begin, cp);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Steps back over continuation bytes to the lead byte: for E3 80 80 (U+3000) from the last 80
    // to E3.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    std::size_t n = decode_one(text, start, cp);
    // The sequence must end exactly at `end`; otherwise stray continuation bytes follow it and
    // count as text.
    if (n == 0 || start + n != end || !is_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    char32_t cp = 0;
    std::size_t len = decode_one(text, i, cp);
    // An invalid byte counts as one character, so the loop still advances.
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i));
}

}  // namespace machine::utf8
