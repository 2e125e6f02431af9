// Finding a program to run by name.
//
// A bare name is looked up only in the absolute entries of PATH: an empty or relative entry
// (which would mean the current folder) is never searched, so a program planted in a project
// folder cannot run in its place.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace process {

// A name holding "/" as it is; otherwise the first absolute PATH folder holding a regular file
// of that name that may be executed.
std::optional<std::filesystem::path> find_program(std::string_view program);

}  // namespace process
