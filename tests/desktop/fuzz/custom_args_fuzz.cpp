// Fuzz target for a custom editor command's words: the first byte picks the line and column, the
// rest is the template. The words always name the file, as the last word when the template
// never places it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/commands/links.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t line = data[0] & 0x0f, col = data[0] >> 4;
  std::string_view command(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string file = "/tmp/the file.txt";
  auto words = commands::links::custom_args(command, file, line, col);
  bool names_file = false;
  for (const auto& w : words) names_file = names_file || w.find(file) != std::string::npos;
  if (!words.empty() && !names_file) std::abort();
  if (command.find("{file}") == std::string_view::npos && (words.empty() || words.back() != file)) std::abort();
  return 0;
}
