// This computer's multiplexer server of one session: started on first use (never at start-up),
// an independent process in its own process group that outlives the application.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "core/fault.h"
#include "core/process/child.h"

namespace terminal::server {

enum class Probe { up, missing, refused, error };
struct ProbeResult {
  Probe outcome;
  std::string error;  // "connect <path>: <system text>" for `error`
};

// One connection attempt, closed at once without sending anything.
ProbeResult probe(const std::filesystem::path& socket);

// Whether the session was found answering less than 2 s ago; `mark_up` records that it was now.
bool is_up(const std::string& session);
void mark_up(const std::string& session);
// Drops the record of `session` answering, so that the next call looks at the server again.
void forget_up(const std::string& session);

// Asks a running server to reread its agent-detection manifests; the outcome is discarded.
void reload_manifests(const std::string& session);

// Waits until the started server answers (5 s deadline, 100 ms pauses); the child is reaped by a
// detached waiter once it answers or the deadline passes, and also after a probe error. A socket
// that cannot be connected to is unreachable, a server that ends first tool_failed, the deadline
// timeout.
std::expected<void, fault::Error> wait_ready(process::Child child, const std::string& session,
                                             const std::filesystem::path& socket,
                                             std::chrono::steady_clock::time_point deadline);

// Makes sure the session's server answers, starting it when nobody does. The session "default"
// or one outside the name rule is invalid_input, a multiplexer that cannot be found or started
// not_installed, and the rest as `wait_ready`.
std::expected<void, fault::Error> ensure_server(const std::string& session);

}  // namespace terminal::server
