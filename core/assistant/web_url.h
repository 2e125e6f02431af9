// What counts as a web link that the program hands to the desktop.
#pragma once
#include <string_view>

namespace assistant {

// "https://" or "http://" (any letter case) followed by at least one character, and no white
// space or control character anywhere (invalid UTF-8 refused too).
bool web_url(std::string_view text);

}  // namespace assistant
