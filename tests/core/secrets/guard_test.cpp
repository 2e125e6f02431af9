// The guard of the processes that hold secret values, applied in a child process of its own so
// that the test program itself stays as it was.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/process_guard.h"

namespace {

// The exit status of a child process that runs `body` and exits with what it returns.
template <class F>
int in_child(F body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ProcessGuard, TheGuardedProcessIsNotDumpableAndWhatItRunsIs) {
  ASSERT_FALSE(platform::process_guard::inspection_forbidden());
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
  // Each failure has its own exit code.
  EXPECT_EQ(in_child([] {
              if (!platform::process_guard::forbid_inspection()) return 2;
              if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 3;
              return platform::process_guard::inspection_forbidden() ? 0 : 4;
            }),
            0);
  // A program it executes starts unguarded (it holds none of the values).
  EXPECT_EQ(in_child([] {
              if (!platform::process_guard::forbid_inspection()) return 2;
              ::execl("/usr/bin/python3", "python3", "-c",
                      "import ctypes, sys; sys.exit(0 if ctypes.CDLL(None).prctl(3, 0, 0, 0, 0) == 1 else 1)",
                      nullptr);
              return 5;
            }),
            0);
}

}  // namespace
