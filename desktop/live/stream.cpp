// The live event stream of one endpoint: one thread per subscription that keeps an event
// subscription open, sends a fresh snapshot after every (re)subscription, relays the events,
// and reconnects after a growing delay; for this computer a watchdog cuts a stream whose server
// stopped answering pings.
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <set>
#include <thread>

#include "desktop/live/mulvo.h"
#include "desktop/terminal/server.h"
#include "core/jsonio.h"

namespace live {

using jsonio::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::array<std::string_view, 24> SUBSCRIBED_EVENTS = {
    "workspace.created", "workspace.updated", "workspace.metadata_updated", "workspace.renamed",
    "workspace.moved",   "workspace.reordered", "workspace.closed",        "workspace.focused",
    "worktree.created",  "worktree.opened",   "worktree.removed",          "tab.created",
    "tab.closed",        "tab.focused",       "tab.renamed",               "tab.moved",
    "pane.created",      "pane.closed",       "pane.updated",              "pane.focused",
    "pane.moved",        "pane.exited",       "pane.agent_detected",       "layout.updated"};

constexpr std::chrono::milliseconds FIRST_DELAY{250};
constexpr std::chrono::milliseconds MAX_DELAY{10000};
constexpr std::chrono::seconds MISMATCH_WAIT{10};
constexpr std::chrono::seconds WATCH_INTERVAL{10};

std::set<std::string> pane_ids(const mulvo::model::Snapshot& s) {
  std::set<std::string> ids;
  for (const auto& p : s.panes) ids.insert(p.pane_id);
  return ids;
}

struct Stable {
  mulvo::api::Events events;
  mulvo::model::Snapshot snapshot;
};

mulvo::Result<Stable> subscribe_stable(const mulvo::api::Client& client, const std::function<bool()>& current) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!current()) return std::unexpected(mulvo::Error::closed());
    auto first = client.snapshot();
    if (!first) return std::unexpected(first.error());
    std::vector<Json> subscriptions;
    for (auto name : SUBSCRIBED_EVENTS) subscriptions.push_back(Json{{"type", name}});
    for (const auto& p : first->panes)
      subscriptions.push_back(Json{{"type", "pane.agent_status_changed"}, {"pane_id", p.pane_id}});
    auto events = client.subscribe_to(subscriptions);
    if (!events) return std::unexpected(events.error());
    auto second = client.snapshot();
    if (!second) return std::unexpected(second.error());
    if (pane_ids(*first) == pane_ids(*second)) return Stable{std::move(*events), std::move(*second)};
  }
  return std::unexpected(mulvo::Error::closed());
}

// Pings every 10 s; two failures in a row cut the stream. Ends when `stop` reads end of stream.
void watch(mulvo::api::Client client, mulvo::api::Closer cut, fsutil::Fd stop) {
  int failures = 0;
  while (true) {
    pollfd p{stop.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(WATCH_INTERVAL).count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) return;
    failures = client.ping() ? 0 : failures + 1;
    if (failures >= 2) {
      cut.close_stream();
      return;
    }
  }
}

// The server's answer to a ping, and for this computer, once, whether its tmux has the patch
// (a server without it is used all the same); the error that ends the attempt, if any.
std::optional<mulvo::Error> check_server(Endpoint& endpoint, const mulvo::api::Client& c) {
  auto pong = c.ping();
  if (!pong) return pong.error();
  if (endpoint.transport().is_local() && !endpoint.patch_probed) {
    auto patched = c.check_patched();
    if (patched || patched.error().kind() == mulvo::Error::Kind::not_patched) {
      if (!patched) std::fprintf(stderr, "tamberly: %s\n", patched.error().message().c_str());
      endpoint.patch_probed = true;
    } else {
      return patched.error();
    }
  }
  return std::nullopt;
}

// For this computer, starts the stream's watchdog, which ends once the pipe end returned is
// closed; none elsewhere or when it cannot start.
fsutil::Fd start_watch(const machine::Transport& transport, const mulvo::api::Client& c,
                       const mulvo::api::Events& events) {
  fsutil::Fd stop_send;
  if (transport.is_local()) {
    if (auto dup = events.closer()) {
      if (auto pipe = fsutil::make_pipe()) {
        stop_send = std::move(pipe->second);
        try {
          std::thread(watch, c, std::move(*dup), std::move(pipe->first)).detach();
        } catch (const std::system_error&) {
        }
      }
    }
  }
  return stop_send;
}

// The panes the close-guard ledger still holds once pruned by the snapshot: the ones this
// program created.
Json ledger_created(Endpoint& endpoint, const mulvo::model::Snapshot& snapshot) {
  Json created = Json::array();
  std::lock_guard lock(endpoint.ledger_mutex);
  if (endpoint.ledger)
    for (auto& id : endpoint.ledger->prune(snapshot)) created.push_back(id);
  return created;
}

// After a failed attempt: "mismatch" and its wait, or "reconnecting" and the growing delay;
// false when a send failed.
bool wait_to_retry(Endpoint& endpoint, const std::function<bool(std::string)>& send,
                   const std::optional<mulvo::Error>& failure, const std::optional<std::string>& failure_text,
                   std::chrono::milliseconds& delay) {
  if (failure && failure->kind() == mulvo::Error::Kind::mismatch) {
    Json message = {
        {"kind", "mismatch"}, {"version", failure->text()}, {"protocol", failure->protocol()}, {"need", 22}};
    if (!send(jsonio::compact(message))) return false;
    std::this_thread::sleep_for(MISMATCH_WAIT);
    return true;
  }
  endpoint.forget_local();
  std::string reason = failure_text ? *failure_text : failure->message();
  if (!send(jsonio::compact(Json{{"kind", "reconnecting"}, {"reason", reason}, {"retry_ms", delay.count()}})))
    return false;
  auto next = std::min(delay * 2, MAX_DELAY);
  std::this_thread::sleep_for(delay);
  delay = next;
  return true;
}

}  // namespace

void Endpoint::end_stream() {
  std::lock_guard lock(closer_mutex_);
  if (closer_) closer_->close_stream();
  closer_.reset();
}

void Endpoint::forget_local() {
  if (transport_.is_local() && session_) terminal::server::forget_up(*session_);
}

bool Endpoint::hold_stream(const mulvo::api::Events& events, const std::function<bool()>& current) {
  std::lock_guard lock(closer_mutex_);
  if (!current()) return false;
  if (closer_) closer_->close_stream();
  closer_ = events.closer();
  return true;
}

Endpoint::Followed Endpoint::relay_events(mulvo::api::Events& events, const std::function<bool(std::string)>& send,
                                          const std::function<bool()>& current) {
  while (true) {
    auto next = events.next();
    if (!next) return Followed::failed(mulvo::Error::closed());
    if (!*next) return Followed::failed(next->error());
    if (!current()) return {};
    const auto& event = **next;
    if (event.event == "pane_created" || event.event == "pane_closed" || event.event == "pane_moved") return {};
    if (!send(jsonio::compact(Json{{"kind", "event"}, {"event", event.event}, {"data", event.data}})))
      return Followed::unsent();
  }
}

Endpoint::Followed Endpoint::follow(const std::function<bool(std::string)>& send, const std::function<bool()>& current,
                                    bool ping_first) {
  auto c = client();
  if (!c) return Followed::failed(c.error());
  if (ping_first)
    if (auto failure = check_server(*this, *c)) return Followed::failed(std::move(*failure));
  auto stable = subscribe_stable(*c, current);
  if (!stable) return Followed::failed(stable.error());
  if (!hold_stream(stable->events, current)) return {};  // restart
  fsutil::Fd stop_send = start_watch(transport_, *c, stable->events);
  Json created = ledger_created(*this, stable->snapshot);
  if (!current()) return {};
  if (!send(jsonio::compact(
          Json{{"kind", "snapshot"}, {"snapshot", mulvo::model::to_json(stable->snapshot)}, {"created", created}})))
    return Followed::unsent();
  return relay_events(stable->events, send, current);
}

void Endpoint::attach(std::function<bool(std::string)> send) {
  if (revoked) return;
  const std::uint64_t mine = ++generation;
  end_stream();
  if (revoked) return;
  const std::function<bool()> current = [&] { return !revoked && generation == mine; };
  auto delay = FIRST_DELAY;
  bool connecting_sent = false;
  bool ping_first = true;
  while (true) {
    if (!current()) return;
    if (!connecting_sent) {
      if (!send(jsonio::compact(Json{{"kind", "connecting"}}))) return;
      connecting_sent = true;
    }
    Followed ended = follow(send, current, ping_first);
    if (ended.send_failed) return;
    if (!ended.failure && !ended.failure_text) {  // restart
      delay = FIRST_DELAY;
      ping_first = false;
      continue;
    }
    if (!current()) return;
    if (!wait_to_retry(*this, send, ended.failure, ended.failure_text, delay)) return;
    ping_first = true;
  }
}

}  // namespace live
