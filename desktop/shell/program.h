// The desktop application's program: the shared state objects, the secrets registry read before
// any window exists, the application context built on a thread with an 8 MiB stack, then the
// GTK shell's event loop until the exit.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/secrets/state.h"

namespace shell {

// What a test build of the program replaces; the program itself replaces nothing.
struct Overrides {
  secrets::state::Clock clock;  // the broker's clock; none: the monotonic clock
  // The provider operations of the broker; none: the providers' public endpoints.
  std::function<std::expected<std::string, std::string>(secrets::Operation, std::string_view)> execute;
  // How long a `--test` file may take to give its value; none: the program's own limit.
  std::optional<unsigned> test_deadline_seconds;
};

// Runs the application with the process's arguments; its exit status.
int run_program(int argc, char** argv, const Overrides& overrides = {});

}  // namespace shell
