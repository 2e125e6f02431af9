// The agent watcher: one supervisor thread that, every 5 s, retries pending revocations, sends
// due pushes, raises low-quota alerts, refreshes live activities, revokes phones whose adoption
// ended and keeps one observer thread per watched machine (this Mac only: other machines take
// part through their cached quota). `notify/watch.lock` makes it one per data directory, across
// both programs.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/fsutil/fd.h"
#include "core/machine/catalogue.h"
#include "core/machine/transport.h"
#include "core/mulvo/api.h"
#include "core/notify/store.h"
#include "core/notify/watch/activity.h"
#include "core/notify/watch/burst.h"
#include "core/quota/output.h"

namespace notify::watch {

// machine id -> duplicate of that machine's open event socket; shutting it down wakes the
// observer's blocked read.
struct Closers {
  std::mutex mu;
  std::map<std::string, mulvo::api::Closer> map;
};

using Flag = std::shared_ptr<std::atomic<bool>>;

class Watch {
 public:
  // Claims `notify/watch.lock` and starts the supervisor for the session (the application's
  // session when none is given). "no configured registration" without any grant or pending
  // revocation (nothing is created then); "notify watcher already running" when the lock is held.
  static Result<Watch> start(std::optional<std::string> session);

  Watch(Watch&&) noexcept;
  Watch& operator=(Watch&&) noexcept;
  ~Watch();

  // Sets the stop flag and wakes every blocked read; never waits for the supervisor. The lock is
  // released once the supervisor has ended.
  void stop();

  // Waits for the supervisor. Its error when it ended by an exception.
  Result<void> join();

  // Whether the supervisor has ended by itself, which only a failure makes it do.
  bool ended() const;

 private:
  Watch() = default;
  Flag stop_;
  std::shared_ptr<Closers> closers_;
  std::thread worker_;
  std::shared_ptr<std::optional<std::string>> failure_;
  Flag ended_;  // set by the supervisor as it ends
  fsutil::Fd lock_;
};

// Runs a watcher in the foreground until it ends: the start error, or the supervisor's failure.
Result<void> watch(std::optional<std::string> session);

// The supervisor's body.
void run(const Flag& stop, const std::shared_ptr<Closers>& closers, const std::optional<std::string>& session);

// Follows one machine's multiplexer until the stop or the retire flag is set.
void observe(const std::string& machine_id, const std::string& label, const machine::Transport& transport,
             const std::optional<std::string>& session, const Flag& stop, const Flag& retire,
             const std::shared_ptr<Closers>& closers, const std::shared_ptr<Snapshots>& snapshots,
             const std::shared_ptr<activity::Sent>& activity_sent);

// The subscription list for a snapshot: the five global pane events, then one
// "pane.agent_status_changed" per pane.
std::vector<jsonio::Json> subscriptions(const mulvo::model::Snapshot& snapshot);

// The quota accounts last cached for another machine, for its low-quota alerts; none when no
// usable cache exists. The fleet cache of the quota run answers unless a test replaces it (an
// empty function restores it).
using FleetAccounts = std::function<std::optional<std::vector<quota::output::QuotaAccount>>(
    const machine::Machine& machine, const std::filesystem::path& data_dir, std::int64_t now)>;
void set_fleet_accounts(FleetAccounts reader);

// One cycle's low-quota step (exposed for tests).
void quota_alerts(const std::vector<store::Grant>& grants, const std::vector<machine::devices::Device>& devices,
                  std::int64_t now, std::map<std::pair<std::string, std::string>, bool>& memory);

}  // namespace notify::watch
