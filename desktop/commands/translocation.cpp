/*
 * Finds the running program's path through the link Linux keeps in /proc, returning failures as
 * system error text.
 */
#include "desktop/commands/translocation.h"

#include <system_error>

#include "desktop/commands/app.h"

namespace commands {

std::expected<std::filesystem::path, std::string> current_exe() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return exe;
}

}  // namespace commands
