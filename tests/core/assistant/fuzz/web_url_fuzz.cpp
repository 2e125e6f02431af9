// Fuzz target for the web-link check: an accepted text starts with an http or https scheme and
// something after it, and holds no blank or control byte.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/assistant/web_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!assistant::web_url(text)) return 0;
  std::string folded(text);
  for (auto& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool https = folded.starts_with("https://") && folded.size() > 8;
  bool http = folded.starts_with("http://") && folded.size() > 7;
  if (!https && !http) std::abort();
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) std::abort();
  return 0;
}
