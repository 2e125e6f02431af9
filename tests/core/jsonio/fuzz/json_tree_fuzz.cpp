// Any text: the reader builds the value the library's own tree builder builds (members in text
// order, a repeated key in its first place with its last value), and refuses the texts it
// refuses, apart from those nested deeper than the reader's bound, which only the reader refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/jsonio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = jsonio::parse(text);
  if (!read && read.error().starts_with("nesting deeper than ")) return 0;
  std::optional<jsonio::Json> library;
  try {
    library = jsonio::Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
  }
  if (read.has_value() != library.has_value()) std::abort();
  if (read && (*read != *library || jsonio::compact(*read) != jsonio::compact(*library))) std::abort();
  return 0;
}
