// Fuzz target for the path check that guards every path handed to git: an accepted path is
// never empty, never an option or an absolute path, and never leaves the repository; a refused one
// is named in the message as the user reads it (bytes that are not UTF-8 shown as U+FFFD).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/git/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto checked = git::parse::check_path(path);
  if (!checked) {
    if (checked.error().message() != "Invalid path: " + git::parse::shown(path)) std::abort();
    return 0;
  }
  if (path.empty() || path.find('\0') != std::string_view::npos) std::abort();
  if (path.front() == '/' || path.front() == '-' || path.front() == ':') std::abort();
  if (("/" + std::string(path) + "/").find("/../") != std::string::npos) std::abort();
  return 0;
}
