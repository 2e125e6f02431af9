/*
 * Tries the two settings programs in order, starts the first one found with its streams on the
 * null device, and returns while a detached thread waits for it.
 */
#include "core/platform/launch.h"

#include <thread>

#include "core/process/run.h"
#include "core/process/search.h"
#include "core/text.h"

namespace platform::launch {

std::expected<void, std::string> network_settings() {
  struct Candidate {
    const char* program;
    std::vector<std::string> args;
  };
  const Candidate candidates[] = {{"gnome-control-center", {"network"}}, {"nm-connection-editor", {}}};
  for (const auto& c : candidates) {
    auto path = process::find_program(c.program);
    if (!path) continue;
    process::Command command(path->native(), c.args);
    command.in = process::Stdio::null();
    command.out = process::Stdio::null();
    command.err = process::Stdio::null();
    auto child = process::Child::spawn(command);
    // A failed start ends the call: the second program is tried when the first is not found, not
    // when it fails to start.
    if (!child) return std::unexpected(text::os_error(child.error().value()));
    // Reaped on its own thread: the settings window outlives this call.
    std::thread([child = std::move(*child)]() mutable { (void)child.wait(); }).detach();
    return {};
  }
  return {};
}

}  // namespace platform::launch
