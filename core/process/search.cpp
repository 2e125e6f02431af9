/*
 * Resolves a program name to a path by walking PATH from left to right, the first match winning.
 */
#include "core/process/search.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace process {

std::optional<std::filesystem::path> find_program(std::string_view program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view entries = path;
  while (true) {
    auto colon = entries.find(':');
    std::string_view entry = entries.substr(0, colon);
    if (entry.starts_with('/')) {
      std::filesystem::path candidate = std::filesystem::path(entry) / program;
      struct stat st{};
      // A folder can pass the X_OK test too, so the regular-file test keeps a folder of that name
      // from matching.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    // With "bin:/usr/bin", "bin" is skipped and "/usr/bin" is left for the last pass.
    entries.remove_prefix(colon + 1);
  }
}

}  // namespace process
