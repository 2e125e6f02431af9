// Keeps the memory of a process that holds secret values to itself: no core file is written when
// it crashes, and other processes of the same user can neither attach a debugger to it nor read
// its memory. Programs that a guarded process starts are not guarded (the system lifts the guard
// when a new program is executed).
#pragma once
#include <expected>
#include <string>

namespace platform::process_guard {

// Guards the calling process for the rest of its life; the system's sentence when it cannot.
std::expected<void, std::string> forbid_inspection();

// Whether the calling process is guarded.
bool inspection_forbidden();

}  // namespace platform::process_guard
