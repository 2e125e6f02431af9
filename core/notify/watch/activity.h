// Live-activity updates: a continuously refreshed summary of the user's agents on every phone
// that registered an activity token and wants it. An update goes out at most every 15 s while
// the summary changes and every 300 s while it does not.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/machine/devices.h"
#include "core/mulvo/model.h"
#include "core/notify/store.h"
#include "core/notify/wire.h"

namespace notify::watch {

// machine id -> (machine label, the machine's latest snapshot); shared by the watcher's threads.
struct Snapshots {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, mulvo::model::Snapshot>> map;
};

}  // namespace notify::watch

namespace notify::watch::activity {

struct ActivitySent {
  wire::Display display;
  std::chrono::steady_clock::time_point at;
  std::string key_id;
  std::uint32_t working = 0;
  std::uint32_t blocked = 0;
};

// grant id -> the last update queued for it.
struct Sent {
  std::mutex mu;
  std::map<std::string, ActivitySent> map;
};

// Reads the devices and grants (unreadable ones count as none) and calls `emit_activity_with`.
void emit_activity(Snapshots& snapshots, Sent& sent);

// Builds each wanting grant's summary over the snapshots of its device's machines and queues it
// when the rate gate lets it through. Never fails.
void emit_activity_with(Snapshots& snapshots, Sent& sent, const std::vector<machine::devices::Device>& devices,
                        const std::vector<store::Grant>& grants);

}  // namespace notify::watch::activity
