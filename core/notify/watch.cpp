/*
 * Runs the notification watcher. `Watch::start` takes the folder's watcher lock and starts a
 * supervisor thread, which in cycles of about five seconds sends revocations and due pushes,
 * checks quotas and keeps an observer thread for the local machine while an active device with a
 * grant lists it. The observer subscribes to the multiplexer, takes a new snapshot after each
 * burst of events and delivers what changed. The threads share snapshots, the record of sent
 * activity and a map of stream closers, the maps each behind their own mutex. To end a thread,
 * raise its flag first and then close its stream, because it may be blocked waiting for events.
 */
#include "core/notify/watch.h"

#include <sys/file.h>

#include <cmath>
#include <set>

#include "core/fsutil/dirs.h"
#include "core/fsutil/lock.h"
#include "core/fsutil/read.h"
#include "core/machine/devices_adopt.h"
#include "core/machine/host_pin.h"
#include "core/machine/identity.h"
#include "core/machine/profiles.h"
#include "core/mulvo/discovery.h"
#include "core/notify/idle.h"
#include "core/notify/store/delivery.h"
#include "core/notify/watch/delivery.h"
#include "core/notify/watch/policy.h"
#include "core/paths.h"
#include "core/quota/cache.h"
#include "core/quota/fleet/collect.h"

namespace notify::watch {

namespace fs = std::filesystem;

namespace {

// Guards `FLEET`. `quota_alerts` copies the reader under this lock and calls the copy after
// releasing it, so a slow reader does not hold up `set_fleet_accounts`.
std::mutex FLEET_MU;
FleetAccounts FLEET = quota::fleet::cached_accounts;

// `retire` ends this observer alone, whereas the watcher's stop flag ends them all. The thread
// sets `finished` as its last act, so a join made after seeing it hardly waits.
struct Observer {
  Flag retire;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// The usable percentages left of a set of windows: present and finite.
template <class Windows>
std::optional<bool> low_of(const Windows& windows) {
  // One window at or below 10 percent makes the whole set low: 40 and 10 give true, 40 and 11 give
  // false. With no usable figure the answer is nullopt, so that unknown is not taken for enough
  // quota.
  bool any = false, low = false;
  for (const auto& w : windows) {
    if (!w.left || !std::isfinite(*w.left)) continue;
    any = true;
    low = low || *w.left <= 10.0;
  }
  if (!any) return std::nullopt;
  return low;
}

// Holds a push back only when all three conditions are met. The comparison is strict, so a grant
// whose `active_until` equals `now` is still allowed.
bool presence_allows(const store::Grant& grant, const machine::devices::Device& device, std::int64_t now) {
  return !(grant.active_only && grant.active_until < now && idle::active_mac(device));
}

// Claims the due pushes under the lock, sends them without it, and locks again for each outcome.
// Holding the lock during `send_push` would make every other user of the claim set wait for the
// relay.
void deliver_due() {
  std::vector<store::delivery::DuePush> claimed;
  {
    std::lock_guard lock(DELIVERY.mu);
    // `insert` reports false when the id is already claimed, and that push is left to the sender
    // holding the claim.
    for (auto& push : store::delivery::due_pushes())
      if (DELIVERY.claims.insert(push.id).second) claimed.push_back(std::move(push));
  }
  for (const auto& push : claimed) {
    auto sent = store::delivery::send_push(push);
    std::lock_guard lock(DELIVERY.mu);
    (void)store::delivery::finish_push(push, sent);
    // Released under the same lock as `finish_push`, so nobody can claim the id before its outcome
    // is recorded.
    DELIVERY.claims.erase(push.id);
  }
}

}  // namespace

// Five general subscriptions plus one status subscription per pane, so three panes give eight.
// Status changes are asked for by pane id, so a pane created later is not covered until the
// observer subscribes again.
std::vector<jsonio::Json> subscriptions(const mulvo::model::Snapshot& snapshot) {
  std::vector<jsonio::Json> out;
  out.reserve(snapshot.panes.size() + 5);
  for (const char* type : {"pane.created", "pane.closed", "pane.exited", "pane.agent_detected", "pane.updated"})
    out.push_back(jsonio::Json{{"type", type}});
  for (const auto& pane : snapshot.panes) {
    jsonio::Json sub = jsonio::Json::object();
    sub["pane_id"] = pane.pane_id;
    sub["type"] = "pane.agent_status_changed";
    out.push_back(std::move(sub));
  }
  return out;
}

// An empty reader restores the default, the cached accounts.
void set_fleet_accounts(FleetAccounts reader) {
  std::lock_guard lock(FLEET_MU);
  FLEET = reader ? std::move(reader) : FleetAccounts(quota::fleet::cached_accounts);
}

// Reports the low or not-low state of each usable account to `policy::report_quota`, for grants
// that want quota alerts and whose device is known and not being revoked. Both states are passed
// on, with `memory` carried from cycle to cycle by the caller.
void quota_alerts(const std::vector<store::Grant>& grants, const std::vector<machine::devices::Device>& devices,
                  std::int64_t now, policy::QuotaMemory& memory) {
  auto wanted = [&](const store::Grant& g) { return g.alerts && policy::alert_enabled(g.settings, "quotaLow", now); };
  // Avoids reading the quota cache when no grant wants the alert at this time.
  if (std::none_of(grants.begin(), grants.end(), wanted)) return;
  auto cache = quota::cache::load_cached(paths::data_dir());
  // Loaded at most once per call, by the first device that lists another machine. A failed read
  // becomes an empty catalogue and is not tried again for the remaining grants.
  std::optional<std::vector<machine::Machine>> catalogue;
  FleetAccounts fleet;
  {
    std::lock_guard lock(FLEET_MU);
    fleet = FLEET;
  }
  for (const store::Grant& grant : grants) {
    const machine::devices::Device* device = nullptr;
    for (const auto& d : devices)
      if (d.fp == grant.device_fp && !d.revoking) {
        device = &d;
        break;
      }
    if (device == nullptr || !wanted(grant) || !presence_allows(grant, *device, now)) continue;
    bool has_local = false, has_other = false;
    for (const auto& m : device->machines) (m.id == machine::LOCAL_ID ? has_local : has_other) = true;
    if (has_local) {
      if (auto local_id = machine::id(); local_id && cache) {
        for (const auto& [key, row] : cache->accounts) {
          // Accepts readings from 300 seconds old to 30 seconds ahead of the clock, both ends
          // included: with `now` at 1000, `fetched_at` may be 700 to 1030.
          if (!row.active || !row.fetched_at || *row.fetched_at < now - 300 || *row.fetched_at > now + 30) continue;
          auto low = low_of(row.windows);
          if (!low) continue;
          policy::report_quota(memory, grant, "local:" + key, row.provider, *low, machine::local_label(), *local_id,
                               now);
        }
      }
    }
    if (has_other && fleet) {
      if (!catalogue) {
        auto list = machine::profiles::list();
        catalogue = list ? std::move(*list) : std::vector<machine::Machine>{};
      }
      for (const machine::Machine& m : *catalogue) {
        if (!m.enabled) continue;
        bool listed = std::any_of(device->machines.begin(), device->machines.end(),
                                  [&](const machine::Machine& e) { return e.id == m.id; });
        if (!listed) continue;
        auto accounts = fleet(m, paths::data_dir(), now);
        auto pin = machine::host_pin(m);
        // Without both the accounts and the host pin nothing is reported for this machine in this
        // cycle.
        if (!accounts || !pin) continue;
        for (const auto& account : *accounts) {
          auto low = low_of(account.windows);
          if (!low) continue;
          // The machine's id leads the key, so accounts with the same provider and name on two
          // machines are kept apart.
          policy::report_quota(memory, grant, m.id + ":" + account.provider + ":" + account.name, account.provider,
                               *low, m.label, *pin, now);
        }
      }
    }
  }
}

// The supervisor's loop, which returns only once `stop` is set; anything thrown passes to the
// thread function in `Watch::start`. Observers share `stop` and also have their own `retire` flag.
void run(const Flag& stop, const std::shared_ptr<Closers>& closers, const std::optional<std::string>& session) {
  auto snapshots = std::make_shared<Snapshots>();
  auto activity_sent = std::make_shared<activity::Sent>();
  std::map<std::string, Observer> observers;
  policy::QuotaMemory quota_memory;
  auto stopping = [&] { return stop->load(); };
  // A failure that leaves the supervisor first stops and joins the observers it started, so that
  // it ends as the watcher's error: a running thread left in the map would end the process.
  struct JoinOnFailure {
    std::map<std::string, Observer>& observers;
    const std::shared_ptr<Closers>& closers;
    // All observers are told to end before the first is joined, so they wind down together. The
    // closers' lock must not be held while joining, since an observer takes it to remove its own
    // closer. After a normal end the threads are already joined and the second loop does nothing.
    ~JoinOnFailure() {
      for (auto& [id, o] : observers) {
        o.retire->store(true);
        std::lock_guard lock(closers->mu);
        if (auto c = closers->map.find(id); c != closers->map.end()) c->second.close_stream();
      }
      for (auto& [id, o] : observers)
        if (o.thread.joinable()) o.thread.join();
    }
  } join_on_failure{observers, closers};

  while (!stopping()) {
    store::delivery::retry_revokes();
    deliver_due();
    auto grants_read = store::delivery::grants();
    auto devices_read = machine::devices::devices();
    // A failed read counts as an empty list for this cycle: nothing is revoked, but the local
    // observer is retired until a later cycle reads both lists.
    const auto grants = grants_read ? *grants_read : std::vector<store::Grant>{};
    const auto devices = devices_read ? *devices_read : std::vector<machine::devices::Device>{};
    const std::int64_t now = store::delivery::unix_now();

    quota_alerts(grants, devices, now, quota_memory);
    // Bounds the memory by forgetting everything at once.
    if (quota_memory.size() > 2048) quota_memory.clear();
    activity::emit_activity_with(*snapshots, *activity_sent, devices, grants);

    std::set<std::string> fps;
    for (const auto& g : grants) fps.insert(g.device_fp);
    std::set<std::string> wanted;
    for (const auto& d : devices) {
      // A device without a grant is neither watched nor revoked here.
      if (!fps.contains(d.fp)) continue;
      bool active = machine::devices::adopt::active(d);
      // Only an adoption known to be over revokes: a file that could not be read this time says
      // nothing of the line, and a revocation cannot be taken back.
      if (!active && machine::devices::adopt::ended(d)) (void)store::revoke_device(d.fp);
      if (active)
        for (const auto& m : d.machines) wanted.insert(m.id);
    }
    // Other machines may be in `wanted`, but only the local one gets an observer.
    const bool watch_local = wanted.contains(machine::LOCAL_ID);

    {
      std::lock_guard lock(snapshots->mu);
      std::erase_if(snapshots->map, [&](const auto& e) { return !(watch_local && e.first == machine::LOCAL_ID); });
    }
    for (auto it = observers.begin(); it != observers.end();) {
      bool watched = watch_local && it->first == machine::LOCAL_ID;
      // Closing the stream wakes an observer blocked on its next event. This is repeated each
      // cycle until the thread has finished, which also catches a stream opened after the previous
      // attempt; joining only then keeps the supervisor from waiting.
      if (!watched) {
        it->second.retire->store(true);
        std::lock_guard lock(closers->mu);
        if (auto c = closers->map.find(it->first); c != closers->map.end()) c->second.close_stream();
      }
      if (!watched && it->second.finished->load()) {
        it->second.thread.join();
        it = observers.erase(it);
      } else {
        ++it;
      }
    }
    if (watch_local) {
      auto it = observers.find(machine::LOCAL_ID);
      // Reached when the observer failed, or when it was retired earlier and the machine is wanted
      // again. The old thread must be joined before its entry is erased.
      if (it != observers.end() && it->second.finished->load()) {
        it->second.thread.join();
        observers.erase(it);
        it = observers.end();
      }
      if (it == observers.end()) {
        Observer o{std::make_shared<std::atomic<bool>>(false), {}, std::make_shared<std::atomic<bool>>(false)};
        // Captures copies, shared pointers among them, so the thread refers to none of this
        // function's locals.
        o.thread = std::thread([=, label = machine::local_label(), retire = o.retire, finished = o.finished] {
          try {
            observe(machine::LOCAL_ID, label, machine::Transport::local(), session, stop, retire, closers, snapshots,
                    activity_sent);
          } catch (...) {
            // An observer that fails is replaced in the next cycle.
          }
          // Set after the catch, so it is reached however `observe` ended; otherwise a failed
          // observer would never be replaced.
          finished->store(true);
        });
        observers.emplace(machine::LOCAL_ID, std::move(o));
      }
    }
    // Twenty waits of 250 ms make the five-second pause, and a stop is noticed within one of them.
    for (int i = 0; i < 20 && !stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  for (auto& [id, o] : observers)
    if (o.thread.joinable()) o.thread.join();
}

namespace {

using Bursts = burst::Bursts<mulvo::model::Event>;

std::set<std::string> pane_ids(const mulvo::model::Snapshot& s) {
  std::set<std::string> ids;
  for (const auto& p : s.panes) ids.insert(p.pane_id);
  return ids;
}

void store_snapshot(Snapshots& snapshots, const std::string& machine_id, const std::string& label,
                    const mulvo::model::Snapshot& s) {
  std::lock_guard lock(snapshots.mu);
  snapshots.map.insert_or_assign(machine_id, std::pair{label, s});
}

// What an observer carries from one connection to the next: the last snapshot and what the
// alerts of its panes remember.
struct Seen {
  // Empty until the first connection succeeds. `observe` fills it before calling `follow`, which
  // dereferences it unchecked.
  std::optional<mulvo::model::Snapshot> last;
  delivery::AlertMemory alert_memory;
  delivery::PaneTimes working_since, unblocked_at;
};

// Connects to the multiplexer and subscribes to its events, registering a closer that ends the
// stream; the snapshot taken after subscribing, none when a step fails.
std::optional<mulvo::model::Snapshot> open_stream(const std::string& machine_id, const machine::Transport& transport,
                                                  const std::optional<std::string>& session, Closers& closers,
                                                  std::optional<mulvo::api::Client>& client,
                                                  std::optional<Bursts>& bursts) {
  auto c = transport.client(session ? std::optional<std::string_view>(*session) : std::nullopt);
  if (!c) return std::nullopt;
  client.emplace(std::move(*c));
  if (!client->ping()) return std::nullopt;
  // Serves only to supply the pane ids for the subscriptions. The second snapshot, taken once the
  // stream is open, includes whatever changed between the two.
  auto first = client->snapshot();
  if (!first) return std::nullopt;
  auto events = client->subscribe_to(subscriptions(*first));
  if (!events) return std::nullopt;
  auto current = client->snapshot();
  if (!current) return std::nullopt;
  // This closer goes into the shared map for the supervisor and `Watch::stop`; the one taken below
  // goes to `bursts`. Both must be obtained before the stream is moved away.
  if (auto dup = events->closer()) {
    std::lock_guard lock(closers.mu);
    closers.map.insert_or_assign(machine_id, std::move(*dup));
  }
  auto own = events->closer();
  auto stream = std::make_shared<mulvo::api::Events>(std::move(*events));
  bursts.emplace([stream]() mutable { return stream->next(); }, std::move(own));
  // Drops the local reference, leaving the stream owned by the callback inside `bursts`.
  stream.reset();
  return std::move(*current);
}

// The panes a burst reports as exited.
std::vector<std::string> exited_panes(const std::vector<mulvo::model::Event>& burst) {
  std::vector<std::string> exited;
  for (const auto& event : burst) {
    if (event.event != "pane.exited" || !event.data.is_object()) continue;
    auto id = event.data.find("pane_id");
    if (id != event.data.end() && id->is_string()) exited.push_back(id->get<std::string>());
  }
  return exited;
}

// Alerts older than 30 s are forgotten once more than 1024 are remembered, all past 2048.
void trim_alerts(delivery::AlertMemory& alert_memory) {
  using namespace std::chrono_literals;
  // With 1500 entries of which 200 are recent, 200 remain; with 3000 recent ones the age test
  // removes none and the map is cleared. Up to 1024 entries nothing is touched, whatever their
  // age.
  if (alert_memory.size() > 1024) {
    auto cutoff = delivery::Clock::now() - 30s;
    std::erase_if(alert_memory, [&](const auto& e) { return e.second <= cutoff; });
    if (alert_memory.size() > 2048) alert_memory.clear();
  }
}

// How following a connection ended: cleanly (the stream ended or the observer was told to
// stop), and whether at once with a new connection (the panes changed).
struct Ended {
  // The defaults stand for a failure, after which `observe` keeps lengthening its wait.
  bool clean = false, reconnect_now = false;
};

// Each burst of events brings a new snapshot, whose changes are delivered against the last.
template <class Flagged>
Ended follow(const std::string& machine_id, const std::string& label, Bursts& bursts, mulvo::api::Client& client,
             Seen& seen, Snapshots& snapshots, activity::Sent& activity_sent, const Flagged& flagged) {
  while (true) {
    auto burst = bursts.next();
    if (!burst || flagged()) return {true, false};
    auto next = client.snapshot();
    // Leaves `seen.last` at the state last delivered, so the next connection is compared against
    // that.
    if (!next) return {};
    store_snapshot(snapshots, machine_id, label, *next);
    std::vector<std::string> exited = exited_panes(*burst);
    delivery::emit(seen.last->panes, next->panes, machine_id, label, exited, seen.alert_memory, seen.working_since,
                   seen.unblocked_at, client);
    trim_alerts(seen.alert_memory);
    activity::emit_activity(snapshots, activity_sent);
    // Compared before `seen.last` is overwritten, and after the changes were delivered, so leaving
    // the loop loses nothing from this burst.
    bool changed = pane_ids(*seen.last) != pane_ids(*next);
    seen.last = std::move(*next);
    // The status subscriptions were made for the old set of panes, so a new connection is needed
    // to cover the new set.
    if (changed) return {true, true};
  }
}

}  // namespace

// Connects, follows the stream until it ends, and connects again until a flag is raised. `seen`
// outlives each connection, so changes made while disconnected can still be delivered.
void observe(const std::string& machine_id, const std::string& label, const machine::Transport& transport,
             const std::optional<std::string>& session, const Flag& stop, const Flag& retire,
             const std::shared_ptr<Closers>& closers, const std::shared_ptr<Snapshots>& snapshots,
             const std::shared_ptr<activity::Sent>& activity_sent) {
  using namespace std::chrono_literals;
  Seen seen;
  auto backoff = std::chrono::milliseconds(500);
  auto flagged = [&] { return stop->load() || retire->load(); };

  if (stop->load()) return;
  while (!flagged()) {
    Ended ended;
    {
      std::optional<Bursts> bursts;
      std::optional<mulvo::api::Client> client;
      // Runs once; the loop form lets each `break` go straight to the removal of the closer below.
      do {
        auto current = open_stream(machine_id, transport, session, *closers, client, bursts);
        if (!current) break;
        // A stop may have gone through the closers before this stream's was registered. The flag
        // is raised before that pass, so it is visible here; without the check `follow` could
        // block on a stream nobody closes.
        if (flagged()) {
          ended.clean = true;
          break;
        }
        store_snapshot(*snapshots, machine_id, label, *current);
        activity::emit_activity(*snapshots, *activity_sent);
        if (seen.last) {
          auto before = pane_ids(*seen.last), now_ids = pane_ids(*current);
          // Delivers the difference only when at least one pane survived: from {a, b} to {b, c} it
          // is delivered, from {a, b} to {c, d} it is not, and the new snapshot simply becomes the
          // base. No exits are passed, as no events were received for the gap.
          bool shared = std::any_of(now_ids.begin(), now_ids.end(), [&](const auto& id) { return before.contains(id); });
          if (shared)
            delivery::emit(seen.last->panes, current->panes, machine_id, label, {}, seen.alert_memory,
                           seen.working_since, seen.unblocked_at, *client);
        }
        seen.last = std::move(*current);
        ended = follow(machine_id, label, *bursts, *client, seen, *snapshots, *activity_sent, flagged);
      } while (false);
      std::lock_guard lock(closers->mu);
      closers->map.erase(machine_id);
    }
    if (ended.clean) backoff = 500ms;
    // Skips the removal below, so the machine's snapshot stays in place during the switch to a new
    // connection.
    if (ended.reconnect_now) continue;
    {
      std::lock_guard lock(snapshots->mu);
      snapshots->map.erase(machine_id);
    }
    activity::emit_activity(*snapshots, *activity_sent);
    for (long step = 0; step < backoff.count() / 100 && !flagged(); ++step) std::this_thread::sleep_for(100ms);
    // Repeated failures wait 500 ms, then 1, 2, 4, 8 and at most 10 seconds. After a clean end the
    // wait is 500 ms again and the doubling starts over.
    backoff = std::min(backoff * 2, std::chrono::milliseconds(10000));
  }
}

Watch::Watch(Watch&&) noexcept = default;
// The current watcher is stopped first, because assigning to a thread that is still joinable would
// terminate the process. The moved-from object has a null `stop_`, so its own `stop` does nothing.
Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
    closers_ = std::move(other.closers_);
    worker_ = std::move(other.worker_);
    failure_ = std::move(other.failure_);
    ended_ = std::move(other.ended_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

Watch::~Watch() { stop(); }

Result<Watch> Watch::start(std::optional<std::string> session) {
  auto grants = store::delivery::grants();
  if (!grants) return std::unexpected(grants.error());
  // A pending revocation is reason enough to run, since the supervisor is what sends it again.
  if (grants->empty() && !store::has_pending_revoke()) return bad("no configured registration");
  if (!session) {
    auto app = mulvo::app_session();
    if (!app) return bad(app.error().message());
    session = std::move(*app);
  }
  if (auto made = fsutil::make_private_dir(store::folder()); !made) return bad(made.error().message());
  const fs::path lock_file = store::folder() / "watch.lock";
  auto fd = fsutil::FileLock::open(lock_file, 0600);
  if (!fd) return bad(fsutil::error_text(lock_file, fd.error()));
  // Does not wait: a second watcher on the same folder fails at once. The descriptor is kept in
  // `lock_`, and the lock lasts as long as it stays open.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return bad("notify watcher already running");
  Watch w;
  w.stop_ = std::make_shared<std::atomic<bool>>(false);
  w.closers_ = std::make_shared<Closers>();
  w.failure_ = std::make_shared<std::optional<std::string>>();
  w.ended_ = std::make_shared<std::atomic<bool>>(false);
  w.lock_ = std::move(*fd);
  // The thread gets its own copies of the shared pointers, so the `Watch` may be moved or
  // destroyed while it runs.
  w.worker_ = std::thread([stop = w.stop_, closers = w.closers_, failure = w.failure_, ended = w.ended_, session] {
    try {
      run(stop, closers, session);
    } catch (const std::exception& e) {
      *failure = std::string("notify watcher failed: ") + e.what();
    } catch (...) {
      *failure = "notify watcher failed";
    }
    ended->store(true);
  });
  return w;
}

// May be called repeatedly. The flag is raised before the streams are closed, so that a woken
// observer sees it and does not reconnect. Returning does not mean the supervisor has ended; until
// it has, a new `start` finds the lock taken.
void Watch::stop() {
  if (!stop_) return;
  stop_->store(true);
  {
    std::lock_guard lock(closers_->mu);
    for (const auto& [id, closer] : closers_->map) closer.close_stream();
  }
  if (worker_.joinable()) {
    // Joins the supervisor off the caller's thread, then releases the watcher lock; on the
    // caller's thread when no thread can start (a joinable thread must never be destroyed).
    struct Ending {
      std::thread worker;
      fsutil::Fd lock;
    };
    // Shared rather than moved into the thread, so the fallback can still join the worker if
    // starting the thread throws.
    auto ending = std::make_shared<Ending>(std::move(worker_), std::move(lock_));
    try {
      std::thread([ending] { ending->worker.join(); }).detach();
    } catch (...) {
      ending->worker.join();
    }
  } else {
    lock_.reset();
  }
}

// False for an object that was moved from.
bool Watch::ended() const { return ended_ && ended_->load(); }

// Waits without asking the supervisor to stop. The failure text is read only after the join, when
// the thread can no longer be writing it.
Result<void> Watch::join() {
  if (worker_.joinable()) worker_.join();
  lock_.reset();
  if (failure_ && *failure_) return bad(**failure_);
  return {};
}

// Blocks the caller. Nothing raises the stop flag of this local `Watch` meanwhile, so it returns
// only when starting fails or the supervisor ends with a failure.
Result<void> watch(std::optional<std::string> session) {
  auto w = Watch::start(std::move(session));
  if (!w) return std::unexpected(w.error());
  return w->join();
}

}  // namespace notify::watch
