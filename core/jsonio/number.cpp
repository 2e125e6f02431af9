/*
 * Takes the shortest round-trip digits of a double from std::to_chars, separates them from their
 * exponent and lays them out again as JSON number text. Where the decimal point falls picks the
 * layout: a padded whole number, a point among the digits, leading zeros, or an exponent.
 */
#include "core/jsonio/number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace jsonio {

char* write_double(char* at, double value) {
  auto put = [&](std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  };
  auto zeros = [&](int n) {
    std::memset(at, '0', static_cast<std::size_t>(n));
    at += n;
  };
  if (!std::isfinite(value)) {
    put("null");
    return at;
  }
  // The sign comes off before the zero test, so negative zero is written as "-0.0".
  if (std::signbit(value)) *at++ = '-';
  value = std::fabs(value);
  if (value == 0) {
    put("0.0");
    return at;
  }
  // The shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = sci.find('e');
  char digit_buf[32];
  std::size_t count = 0;
  for (char c : sci.substr(0, e))
    if (c != '.') digit_buf[count++] = c;
  const std::string_view digits(digit_buf, count);
  int exponent = 0;
  // std::from_chars refuses a leading plus, so "e+" is skipped whole, while a minus is left for it
  // to read.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // The value is 0.d1d2... x 10^point: the point stands `point` digits after the first.
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;
  // 1200 has digits "12" and point 4: the digits, two zeros, then ".0".
  if (point > length && point <= 16) {
    put(digits);
    zeros(point - length);
    put(".0");
  } else if (point > 0 && point <= 16) {
    put(digits.substr(0, static_cast<std::size_t>(point)));
    *at++ = '.';
    put(digits.substr(static_cast<std::size_t>(point)));
    if (point == length) *at++ = '0';
  } else if (point > -5 && point <= 0) {
    // 0.00001 has point -4, so four zeros precede its digit; 0.000001 has point -5 and becomes
    // "1e-6" below.
    put("0.");
    zeros(-point);
    put(digits);
  } else {
    *at++ = digits[0];
    if (length > 1) {
      *at++ = '.';
      put(digits.substr(1));
    }
    *at++ = 'e';
    at = std::to_chars(at, at + 8, point - 1).ptr;
  }
  return at;
}

void append_double(std::string& out, double value) {
  char buf[MAX_NUMBER_TEXT];
  out.append(buf, write_double(buf, value));
}

}  // namespace jsonio
