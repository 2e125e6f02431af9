/*
 * Finds out whether a session's multiplexer server answers on its Unix socket and starts one when
 * none does. ensure_server takes the cheapest answer first: a recent record in up_slot, then a
 * single probe, and then, under start_mutex, repeated probes before it spawns a server and hands
 * the child to wait_ready. Success on each probing or starting path refreshes up_slot, so calls
 * soon after return without touching the socket.
 */
#include "desktop/terminal/server.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fsutil/fd.h"
#include "core/jsonio.h"
#include "core/machine/transport.h"
#include "core/mulvo/api.h"
#include "core/mulvo/discovery.h"

namespace terminal::server {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex up_mutex;
// Guarded by up_mutex. There is one slot for all sessions: marking B replaces A's record, and A is
// then probed again at its next call.
std::optional<std::pair<std::string, Clock::time_point>> up_slot;
std::mutex start_mutex;

}  // namespace

ProbeResult probe(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the zeroed addr supplies because
  // memcpy leaves it out. With a 108-byte sun_path, 107 bytes still fit.
  if (socket.native().size() >= sizeof addr.sun_path)
    return {Probe::error, "connect " + socket.string() + ": " + std::strerror(ENAMETOOLONG)};
  std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
  fsutil::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {Probe::error, "connect " + socket.string() + ": " + std::strerror(errno)};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return {Probe::up, {}};
  // No socket file exists at the path, whereas a refusal below means that the file is there but
  // nobody listens on it.
  if (errno == ENOENT) return {Probe::missing, {}};
  if (errno == ECONNREFUSED) return {Probe::refused, {}};
  return {Probe::error, "connect " + socket.string() + ": " + std::strerror(errno)};
}

bool is_up(const std::string& session) {
  auto now = Clock::now();
  std::lock_guard lock(up_mutex);
  if (!up_slot || up_slot->first != session) return false;
  // The time was read before the lock, so another thread may have stored a later one meanwhile;
  // that counts as age zero.
  auto elapsed = now < up_slot->second ? Clock::duration::zero() : now - up_slot->second;
  return elapsed < std::chrono::seconds(2);
}

void mark_up(const std::string& session) {
  auto now = Clock::now();
  std::lock_guard lock(up_mutex);
  up_slot = {session, now};
}

void forget_up(const std::string& session) {
  std::lock_guard lock(up_mutex);
  if (up_slot && up_slot->first == session) up_slot.reset();
}

void reload_manifests(const std::string& session) {
  auto socket = mulvo::socket_path(session);
  if (!socket) return;
  (void)mulvo::api::Client(*socket).request("server.reload_agent_manifests", jsonio::Json::object());
}

std::expected<void, fault::Error> wait_ready(process::Child child, const std::string& session, const fs::path& socket,
                                             Clock::time_point deadline) {
  using fault::Kind;
  while (true) {
    auto p = probe(socket);
    if (p.outcome == Probe::error) {
      process::reap_in_background(std::move(child));
      return fault::fail(Kind::unreachable, p.error);
    }
    if (p.outcome == Probe::up) {
      process::reap_in_background(std::move(child));
      return {};
    }
    auto status = child.status() ? std::expected<std::optional<process::ExitStatus>, std::error_code>(child.status())
                                 : child.try_wait();
    if (!status) {
      process::reap_in_background(std::move(child));
      return fault::fail(Kind::other, "wait mulvo server: " + status.error().message());
    }
    if (*status) {
      // The child's end does not settle the matter: a server may have begun to answer since the
      // probe above, so this second probe decides.
      auto again = probe(socket);
      if (again.outcome == Probe::error) return fault::fail(Kind::unreachable, again.error);
      if (again.outcome == Probe::up) return {};
      return fault::fail(Kind::tool_failed, "mulvo session " + session + " exited (" + (*status)->to_string() + ")");
    }
    // Checked after the probe, so even a deadline already past allows one attempt.
    if (Clock::now() > deadline) {
      process::reap_in_background(std::move(child));
      return fault::fail(Kind::timeout, "mulvo session " + session + " did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::expected<void, fault::Error> ensure_server(const std::string& session) {
  using fault::Kind;
  if (session == "default") return fault::fail(Kind::invalid_input, "refusing to use the default Mulvo session");
  if (auto ok = mulvo::validate_session(session); !ok) return std::unexpected(ok.error().fault());
  if (is_up(session)) return {};
  auto socket = mulvo::socket_path(session);
  if (!socket) return std::unexpected(socket.error().fault());
  bool changed = mulvo::sync_manifests();
  auto answering = [&]() -> std::expected<void, fault::Error> {
    if (changed) reload_manifests(session);
    mark_up(session);
    return {};
  };
  auto first = probe(*socket);
  if (first.outcome == Probe::error) return fault::fail(Kind::unreachable, first.error);
  if (first.outcome == Probe::up) return answering();

  std::lock_guard start(start_mutex);
  // Another thread may have started the server while this one waited for the lock.
  if (is_up(session)) return {};
  std::optional<Probe> previous;
  int count = 0;
  while (true) {
    auto p = probe(*socket);
    if (p.outcome == Probe::error) return fault::fail(Kind::unreachable, p.error);
    if (p.outcome == Probe::up) return answering();
    count = previous == p.outcome ? count + 1 : 1;
    bool missing = p.outcome == Probe::missing;
    // Counts equal outcomes in a row. Three missing probes take two 500 ms pauses, about 1 s;
    // eleven refused ones take ten pauses of 1 s, about 10 s. Missing, missing, refused puts the
    // count back to 1.
    if (count >= (missing ? 3 : 11)) break;
    std::this_thread::sleep_for(missing ? std::chrono::milliseconds(500) : std::chrono::milliseconds(1000));
    previous = p.outcome;
  }
  auto command = machine::Transport::local().command(session, {"server"});
  if (!command) return std::unexpected(command.error().fault());
  command->in = process::Stdio::null();
  command->out = process::Stdio::null();
  command->err = process::Stdio::null();
  command->new_process_group = true;
  auto child = process::Child::spawn(*command);
  if (!child) return fault::fail(Kind::not_installed, "start mulvo server: " + child.error().message());
  auto ready = wait_ready(std::move(*child), session, *socket, Clock::now() + std::chrono::seconds(5));
  if (!ready) return ready;
  // Recorded while start_mutex is still held, so that callers queued behind it find the session up
  // instead of probing again.
  mark_up(session);
  return {};
}

}  // namespace terminal::server
