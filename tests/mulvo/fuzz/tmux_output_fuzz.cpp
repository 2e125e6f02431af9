// The decoder of tmux's control-mode output: a "%output" line's data with its octal escapes, and
// a command's output split into lines. Never more bytes out than in; an input without a
// backslash comes back unchanged; lines never hold a line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mulvo/tmux.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string out = mulvo::program::tmux::unescape_output(input);
  if (out.size() > input.size()) std::abort();
  if (input.find('\\') == std::string_view::npos && out != input) std::abort();
  size_t total = 0;
  for (const auto& line : text::lines(input)) {
    if (line.find('\n') != std::string::npos) std::abort();
    total += line.size() + 1;
  }
  if (total < input.size()) std::abort();
  return 0;
}
