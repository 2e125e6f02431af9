// The check that the program does not run from a read-only relocated copy of its bundle, where
// links and hooks written now would point at a path that vanishes later.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace commands {

// Fails with "Move Quillmore to /Applications first" when the executable's path, as text, holds
// "/AppTranslocation/".
std::expected<void, std::string> not_translocated(const std::filesystem::path& exe);

// The running executable's path as the system reports it, or the system's error text.
std::expected<std::filesystem::path, std::string> current_exe();

}  // namespace commands
