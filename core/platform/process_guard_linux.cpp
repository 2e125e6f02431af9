#include <sys/prctl.h>

#include <cerrno>

#include "core/platform/process_guard.h"
#include "core/text.h"

namespace platform::process_guard {

// A process that is not dumpable writes no core file, and ptrace (and with it /proc/<pid>/mem,
// environ and the like) is refused to every other process without CAP_SYS_PTRACE.
std::expected<void, std::string> forbid_inspection() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return std::unexpected(text::os_error(errno));
  return {};
}

bool inspection_forbidden() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace platform::process_guard
