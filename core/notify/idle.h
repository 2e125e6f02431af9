// Presence at the Macs: whether the user is at one of the machines a phone is paired with, so a
// phone that asked for alerts only while its owner is away gets none meanwhile. A user counts
// as present at a machine idle for less than 300 s. This Mac answers from its own idle probe;
// another Mac is asked over SSH for `notify idle --json`. Answers, "no answer" included, are
// reused for 60 s per machine.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/machine/devices.h"
#include "core/process/child.h"

namespace notify::idle {

// The command's standard output when it started, exited 0 within 8 s, wrote at most 262144
// bytes and wrote valid UTF-8; none otherwise.
std::optional<std::string> bounded_output(process::Command command);

// Whole seconds since the last keyboard or mouse input on this Mac; none when unknown.
std::optional<std::uint64_t> idle_seconds();

// True when the user is present at one of the first 8 machines of the device; never fails.
bool active_mac(const machine::devices::Device& device);

// Empties the answer cache (tests).
void forget_answers();

}  // namespace notify::idle
