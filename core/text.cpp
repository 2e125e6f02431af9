#include "core/dynlib.h"
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include <system_error>

#include <unicase.h>


namespace text {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid UTF-8.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string quoted(std::string_view value) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(value, i, cp);
    if (n == 0) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(value[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        else
          out.append(value.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string_view trim(std::string_view value, std::string_view chars) {
  auto first = value.find_first_not_of(chars);
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(chars) - first + 1);
}

std::vector<std::string_view> lines(std::string_view text, LineEnd end) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (end == LineEnd::crlf && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string ascii_lower(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string printable(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(value, i, cp);
    // A byte outside well-formed UTF-8 could be read as an 8-bit control (0x9B is a CSI).
    if (n == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += '?';
      i += n == 0 ? 1 : n;
      continue;
    }
    out.append(value, i, n);
    i += n;
  }
  return out;
}

bool valid_utf8(std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(value, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view value) {
  // Up to the first byte that is not ASCII (the whole of most texts) the text is its own form.
  const size_t ascii = static_cast<size_t>(
      std::find_if(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) -
      value.begin());
  std::string out;
  out.reserve(value.size());
  out.append(value.substr(0, ascii));
  for (size_t i = ascii; i < value.size();) {
    char32_t cp = 0;
    size_t n = decode_utf8(value, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(value.substr(i, n));
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// libunistring's full upper-case mapping of a string; null when the library cannot be loaded.
// Loaded on first use so that the commands that never capitalise start without it.
decltype(&::u8_toupper) toupper() {
  static decltype(&::u8_toupper) const FN = [] {
    decltype(&::u8_toupper) fn = nullptr;
    if (auto lib = dynlib::Library::open({"libunistring.so.2", "libunistring.so"})) lib->bind(fn, "u8_toupper");
    return fn;
  }();
  return FN;
}

}  // namespace

std::string upper_first(std::string_view value) {
  char32_t cp = 0;
  std::size_t n = value.empty() ? 0 : decode_utf8(value, 0, cp);
  if (n == 0) return std::string(value);
  std::string out;
  // An ASCII character's upper case is the ASCII one: the library (a millisecond or two of the
  // dynamic loader) is loaded only for the others.
  if (auto fn = cp < 0x80 ? nullptr : toupper()) {
    // One character maps to at most three; the buffer holds any of them, and a result that
    // did not fit arrives in memory of its own.
    std::uint8_t buffer[32];
    std::size_t length = sizeof buffer;
    std::uint8_t* mapped = fn(reinterpret_cast<const std::uint8_t*>(value.data()), n, nullptr, nullptr, buffer, &length);
    if (mapped == nullptr) return std::string(value);
    out.assign(reinterpret_cast<const char*>(mapped), length);
    if (mapped != buffer) std::free(mapped);
  } else {
    out.assign(value.substr(0, n));
    if (cp >= 'a' && cp <= 'z') out[0] = static_cast<char>(cp - 'a' + 'A');
  }
  out.append(value.substr(n));
  return out;
}

std::string os_error(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace text
