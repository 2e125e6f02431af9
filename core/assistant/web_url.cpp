/*
 * Decides whether a text counts as a web link: the scheme is compared on a lower-cased copy, then
 * the original is decoded so that white space and control characters are found by code point, not
 * byte.
 */
#include "core/assistant/web_url.h"

#include <algorithm>
#include <string>

#include "core/machine/utf8.h"
#include "core/text.h"

namespace assistant {

bool web_url(std::string_view text) {
  std::string folded = ::text::ascii_lower(text);
  bool https = folded.starts_with("https://") && folded.size() > 8;
  bool http = folded.starts_with("http://") && folded.size() > 7;
  if (!https && !http) return false;
  auto cps = machine::utf8::decode(text);
  if (!cps) return false;
  return std::none_of(cps->begin(), cps->end(),
                      [](char32_t cp) { return machine::utf8::is_space(cp) || machine::utf8::is_control(cp); });
}

}  // namespace assistant
