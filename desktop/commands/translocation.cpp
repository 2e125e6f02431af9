#include "commands/translocation.h"

#include <system_error>

#include "commands.h"

namespace commands {

std::expected<void, std::string> not_translocated(const std::filesystem::path& exe) {
  if (exe.native().find("/AppTranslocation/") != std::string::npos)
    return std::unexpected(std::string("Move Quillmore to /Applications first"));
  return {};
}

std::expected<std::filesystem::path, std::string> current_exe() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return exe;
}

}  // namespace commands
