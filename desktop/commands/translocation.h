// The check that the program does not run from a read-only relocated copy of its bundle, where
// links and hooks written now would point at a path that vanishes later.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

#include "desktop/commands/app.h"

namespace commands {

// `not_translocated` itself is declared in app.h.

// The running executable's path as the system reports it, or the system's error text.
std::expected<std::filesystem::path, std::string> current_exe();

}  // namespace commands
