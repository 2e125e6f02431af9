// The broker socket's connections: one request line, one reply line, each connection on a thread
// of its own, at most eight at once. Binding the socket is the application's; this serves it.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsutil/fd.h"
#include "core/secrets/state.h"
#include "core/secrets/wire.h"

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
// The whole request line must have arrived this long after its connection was taken up; a
// client that trickles its bytes is answered "invalid_input" then, like a silent one, so no
// client holds one of the eight places for longer.
inline constexpr std::chrono::milliseconds line_time_limit{3000};
// How long writing a reply may block: a handled connection's reply, and a "busy" one.
inline constexpr std::chrono::milliseconds reply_send_limit{3000};
inline constexpr std::chrono::milliseconds busy_send_limit{200};

// Accepts connections for ever (transient errors retried, a short pause when descriptors run
// out). Meant for a thread of its own; the state and hooks must outlive it.
void serve(State& state, fsutil::Fd listener, std::shared_ptr<const Hooks> hooks,
           std::chrono::milliseconds line_limit = line_time_limit);

// Serves one accepted connection whose count was already taken; gives the count back.
void handle(State& state, fsutil::Fd connection, const Hooks& hooks,
            std::chrono::milliseconds line_limit = line_time_limit);

// The reply to one decoded request of the peer (uid, pid). A "wait" ends early, with no one to
// answer, once the peer on `connection` has closed it (a half-closed peer still hears its reply);
// without a connection it waits its whole time.
Response dispatch(State& state, const Request& request, std::uint32_t uid, std::int32_t pid, const Hooks& hooks,
                  int connection = -1);

// The stored secret's details: its record and the operations allowed in its keyring item.
// Errors: "invalid_input", "not_found", "storage_unavailable", "storage_mismatch".
std::expected<Info, std::string> info(State& state, std::string_view secret_id);

// The process's ancestry: the process, its parent, grandparent... (never process 1), at most 64.
std::vector<std::int32_t> ancestors(std::int32_t pid);
// The same over the text of `ps -A -o pid=,ppid=`.
std::vector<std::int32_t> ancestors_from(std::int32_t pid, std::string_view table);

}  // namespace secrets::server
