// Queueing and delivery of phone pushes inside one process, and the alert decision that feeds
// them from a machine's pane changes.
//
// `DELIVERY` is the process's claim set: the registration ids whose push a thread of this
// process is sending. Its mutex is taken before any grant lock and is never held across a relay
// request; a claimed id is skipped by every other sender until its `finish_push` returned.
#pragma once
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/fault.h"
#include "core/mulvo/api.h"
#include "core/mulvo/model.h"
#include "core/notify/store.h"
#include "core/notify/wire.h"

namespace notify::watch {

struct Delivery {
  std::mutex mu;
  std::set<std::string> claims;
};
extern Delivery DELIVERY;

}  // namespace notify::watch

namespace notify::watch::delivery {

using Clock = std::chrono::steady_clock;
// (grant id, "<pane id>:<kind>") -> when that alert was last queued for that grant.
using AlertMemory = std::map<std::pair<std::string, std::string>, Clock::time_point>;
// pane id -> instant.
using PaneTimes = std::map<std::string, Clock::time_point>;

// Encrypts the display for the grant (its next sequence number, a fresh nonce and event id),
// queues it as the grant's push and tries to deliver it at once. The error when nothing was
// queued; otherwise the delivery attempt's report (none when delivered, not due, or another
// thread of the process is sending this grant's push).
Result<std::optional<std::string>> queue(const store::Grant& grant, bool activity, wire::Display display);

// Sends the grant's queued push under the id's claim; none or the report.
Result<std::optional<std::string>> deliver_claimed(const std::string& id);

// Sends the phone with grant `id` (a lower-case hyphenated UUID) the test alert "Test" / "Push
// works" in state "done", whatever its alert settings. The grant's loading error (not_found when
// no phone has that id), the queueing error (storage_failed), or the report of a delivery that
// did not go through (unreachable).
std::expected<void, fault::Error> send_test(std::string_view id);

// The host-key pin of a machine: this machine's id for "local", else the catalogue machine's
// pin; none when it cannot be found.
std::optional<std::string> route_pin(const std::string& machine);

// The question or command at the bottom of a pane ("Run · <command>" for a "$ " line).
std::optional<std::string> screen_ask(const mulvo::api::Client& client, const std::string& pane_id);

// Turns the pane changes of one burst of one machine into alerts for every phone paired with
// it. Never fails.
void emit(const std::vector<mulvo::model::Pane>& previous, const std::vector<mulvo::model::Pane>& current,
          const std::string& machine_id, const std::string& machine_label,
          const std::vector<std::string>& exited, AlertMemory& alert_memory, PaneTimes& working_since,
          PaneTimes& unblocked_at, const mulvo::api::Client& client);

}  // namespace notify::watch::delivery
