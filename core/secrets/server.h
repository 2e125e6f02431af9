// The broker socket's connections: one request line, one reply line, each connection on a thread
// of its own, at most eight at once. Binding the socket is the application's; this serves it.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fsutil/fd.h"
#include "secrets/state.h"
#include "secrets/wire.h"

namespace secrets::server {

// What the server asks of the application: "secrets-changed" to the pages, and showing the main
// window after a new request. Either may be empty. `execute` runs a provider operation (the
// public endpoints unless a test replaced it).
struct Hooks {
  std::function<void()> changed;
  std::function<void()> show_main;
  std::function<std::expected<std::string, std::string>(Operation, std::string_view)> execute;
};

inline constexpr int max_connections = 8;

// Accepts connections for ever (transient errors retried, a short pause when descriptors run
// out). Meant for a thread of its own; the state and hooks must outlive it.
void serve(State& state, fsutil::Fd listener, std::shared_ptr<const Hooks> hooks);

// Serves one accepted connection whose count was already taken; gives the count back.
void handle(State& state, fsutil::Fd connection, const Hooks& hooks);

// The reply to one decoded request of the peer (uid, pid).
Response dispatch(State& state, const Request& request, std::uint32_t uid, std::int32_t pid, const Hooks& hooks);

// The stored secret's details: its record and the operations allowed in its keyring item.
// Errors: "invalid_input", "not_found", "storage_unavailable", "storage_mismatch".
std::expected<Info, std::string> info(State& state, std::string_view secret_id);

// The process's ancestry: the process, its parent, grandparent... (never process 1), at most 64.
std::vector<std::int32_t> ancestors(std::int32_t pid);
// The same over the text of `ps -A -o pid=,ppid=`.
std::vector<std::int32_t> ancestors_from(std::int32_t pid, std::string_view table);

}  // namespace secrets::server
