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

}  // namespace

void Endpoint::end_stream() {
  std::lock_guard lock(closer_mutex_);
  if (closer_) closer_->close_stream();
  closer_.reset();
}

void Endpoint::forget_local() {
  if (transport_.is_local() && session_) terminal::server::forget_up(*session_);
}

void Endpoint::attach(std::function<bool(std::string)> send) {
  if (revoked) return;
  const std::uint64_t mine = ++generation;
  end_stream();
  if (revoked) return;
  auto current = [&] { return !revoked && generation == mine; };
  auto delay = FIRST_DELAY;
  bool connecting_sent = false;
  bool ping_first = true;
  while (true) {
    if (!current()) return;
    if (!connecting_sent) {
      if (!send(jsonio::compact(Json{{"kind", "connecting"}}))) return;
      connecting_sent = true;
    }
    // One attempt; its error, or none for a restart.
    std::optional<mulvo::Error> failure;
    std::optional<std::string> failure_text;
    bool send_failed = false;
    [&] {
      auto c = client();
      if (!c) return void(failure_text = c.error());
      if (ping_first) {
        auto pong = c->ping();
        if (!pong) return void(failure = pong.error());
        if (transport_.is_local() && !patch_probed) {
          auto patched = c->check_patched();
          if (patched || patched.error().kind() == mulvo::Error::Kind::not_patched) {
            if (!patched) std::fprintf(stderr, "tamberly: %s\n", patched.error().message().c_str());
            patch_probed = true;
          } else {
            return void(failure = patched.error());
          }
        }
      }
      auto stable = subscribe_stable(*c, current);
      if (!stable) return void(failure = stable.error());
      {
        std::lock_guard lock(closer_mutex_);
        if (!current()) return;  // restart
        if (closer_) closer_->close_stream();
        closer_ = stable->events.closer();
      }
      fsutil::Fd stop_send;
      if (transport_.is_local()) {
        if (auto dup = stable->events.closer()) {
          if (auto pipe = fsutil::make_pipe()) {
            stop_send = std::move(pipe->second);
            try {
              std::thread(watch, *c, std::move(*dup), std::move(pipe->first)).detach();
            } catch (const std::system_error&) {
            }
          }
        }
      }
      Json created = Json::array();
      {
        std::lock_guard lock(ledger_mutex);
        if (ledger)
          for (auto& id : ledger->prune(stable->snapshot)) created.push_back(id);
      }
      if (!current()) return;
      if (!send(jsonio::compact(Json{{"kind", "snapshot"},
                                     {"snapshot", mulvo::model::to_json(stable->snapshot)},
                                     {"created", created}}))) {
        send_failed = true;
        return;
      }
      while (true) {
        auto next = stable->events.next();
        if (!next) return void(failure = mulvo::Error::closed());
        if (!*next) return void(failure = next->error());
        if (!current()) return;
        const auto& event = **next;
        if (event.event == "pane_created" || event.event == "pane_closed" || event.event == "pane_moved") return;
        if (!send(jsonio::compact(Json{{"kind", "event"}, {"event", event.event}, {"data", event.data}}))) {
          send_failed = true;
          return;
        }
      }
    }();
    if (send_failed) return;
    if (!failure && !failure_text) {  // restart
      delay = FIRST_DELAY;
      ping_first = false;
      continue;
    }
    if (!current()) return;
    if (failure && failure->kind() == mulvo::Error::Kind::mismatch) {
      Json message = {{"kind", "mismatch"}, {"version", failure->text()}, {"protocol", failure->protocol()}, {"need", 22}};
      if (!send(jsonio::compact(message))) return;
      std::this_thread::sleep_for(MISMATCH_WAIT);
      ping_first = true;
      continue;
    }
    forget_local();
    std::string reason = failure_text ? *failure_text : failure->message();
    if (!send(jsonio::compact(Json{{"kind", "reconnecting"}, {"reason", reason}, {"retry_ms", delay.count()}}))) return;
    auto next = std::min(delay * 2, MAX_DELAY);
    std::this_thread::sleep_for(delay);
    delay = next;
    ping_first = true;
  }
}

}  // namespace live
