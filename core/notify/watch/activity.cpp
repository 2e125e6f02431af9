/*
 * Summarises each phone's agents into one activity display per grant and queues it when enough
 * time has passed since the last one. A pass copies the shared snapshots, drops memory of grants
 * that no longer want activities, builds and gates the displays under the lock of `Sent`, then
 * queues them with that lock released. What was queued is remembered per grant, and the next pass
 * compares against it.
 */
#include "core/notify/watch/activity.h"

#include <algorithm>
#include <set>

#include "core/notify/store/delivery.h"
#include "core/notify/watch/delivery.h"

namespace notify::watch::activity {

using mulvo::model::AgentStatus;
using mulvo::model::Pane;

namespace {

// An update that passed the gate, held until the lock on `Sent` is released; the counts are kept
// for the next comparison.
struct Update {
  store::Grant grant;
  wire::Display display;
  std::uint32_t working;
  std::uint32_t blocked;
};

bool wants(const store::Grant& g) { return g.activity && g.settings.live_activities; }

}  // namespace

void emit_activity(Snapshots& snapshots, Sent& sent) {
  auto devices = machine::devices::devices();
  auto grants = store::delivery::grants();
  emit_activity_with(snapshots, sent, devices ? *devices : std::vector<machine::devices::Device>{},
                     grants ? *grants : std::vector<store::Grant>{});
}

void emit_activity_with(Snapshots& snapshots, Sent& sent, const std::vector<machine::devices::Device>& devices,
                        const std::vector<store::Grant>& grants) {
  std::map<std::string, std::pair<std::string, mulvo::model::Snapshot>> copy;
  {
    // Copied so that the observers can replace snapshots while the summaries are built.
    std::lock_guard lock(snapshots.mu);
    copy = snapshots.map;
  }
  const std::int64_t now = store::delivery::unix_now();
  const auto mono = std::chrono::steady_clock::now();
  std::vector<Update> updates;
  {
    std::lock_guard lock(sent.mu);
    // A grant that is removed or switches activities off loses its entry, so switching them on
    // again sends at once instead of waiting out the old interval.
    std::erase_if(sent.map, [&](const auto& e) {
      return std::none_of(grants.begin(), grants.end(), [&](const store::Grant& g) { return g.id == e.first && wants(g); });
    });
    for (const store::Grant& grant : grants) {
      if (!wants(grant)) continue;
      const machine::devices::Device* device = nullptr;
      for (const auto& d : devices)
        if (d.fp == grant.device_fp && !d.revoking) {
          device = &d;
          break;
        }
      if (device == nullptr) continue;
      std::set<std::string> ids;
      for (const auto& m : device->machines) ids.insert(m.id);
      // The map is in byte order of the machine id already.
      std::vector<std::pair<std::string, const std::pair<std::string, mulvo::model::Snapshot>*>> selected;
      for (const auto& [id, entry] : copy)
        if (ids.contains(id)) selected.emplace_back(id, &entry);
      // Without a snapshot for any of the device's machines there is nothing to summarise, not
      // even an idle state.
      if (selected.empty()) continue;
      std::uint32_t working = 0, blocked = 0;
      const Pane* focus = nullptr;
      const std::string* focus_machine = nullptr;
      const std::string* focus_label = nullptr;
      const Pane* first_working = nullptr;
      const std::string* working_machine = nullptr;
      const std::string* working_label = nullptr;
      std::vector<std::string> labels;
      for (const auto& [id, entry] : selected) {
        labels.push_back(entry->first);
        for (const Pane& p : entry->second.panes) {
          if (p.agent_status == AgentStatus::Working) {
            ++working;
            // Kept as the fallback focus; the commas keep all three assignments under the one
            // condition, so pane, machine and label stay together.
            if (!first_working) first_working = &p, working_machine = &id, working_label = &entry->first;
          }
          if (p.agent_status == AgentStatus::Blocked) {
            ++blocked;
            if (!focus) focus = &p, focus_machine = &id, focus_label = &entry->first;
          }
        }
      }
      // A blocked pane wins over a working one, even on a later machine. With neither, focus stays
      // null and the idle display is built.
      if (!focus) focus = first_working, focus_machine = working_machine, focus_label = working_label;
      const std::string state = blocked > 0 ? "blocked" : working > 0 ? "working" : "idle";
      auto previous = sent.map.find(grant.id);
      const ActivitySent* prev = previous == sent.map.end() ? nullptr : &previous->second;
      wire::Display d;
      if (focus) {
        auto pin = delivery::route_pin(*focus_machine);
        if (!pin) continue;
        d.title = focus->title ? *focus->title : focus->label ? *focus->label : "Agent";
        d.machine = *focus_label;
        d.agent = focus->display_agent ? *focus->display_agent : focus->agent ? *focus->agent : "";
        d.state = state;
        // The start time survives a change between working and blocked: working queued at 1000 and
        // blocked at 1060 still shows 1000. After idle it restarts.
        d.started_at = prev && prev->display.state != "idle" ? prev->display.started_at : now;
        d.updated_at = now;
        d.route = {*pin, focus->pane_id};
        d.body = std::to_string(working) + " working, " + std::to_string(blocked) + " blocked";
      } else {
        auto pin = delivery::route_pin(selected.front().first);
        if (!pin) continue;
        d.title = "Quillmore";
        d.machine = selected.front().second->first;
        d.state = "idle";
        d.started_at = d.updated_at = now;
        d.route = {*pin, ""};
        d.body = "Watching your agents";
      }
      d.working = working;
      d.blocked = blocked;
      d.machines = labels;
      // A changed key id skips the gate, so a renewed registration gets its first update
      // immediately.
      if (prev && prev->key_id == grant.key_id) {
        bool same = prev->working == working && prev->blocked == blocked && prev->display.route.pane == d.route.pane &&
                    prev->display.machines == d.machines && prev->display.state == d.state;
        // Whole seconds, rounded down: a changed summary at 14.9 s counts as 14 and waits, at 15 s
        // it goes out.
        auto age = std::chrono::duration_cast<std::chrono::seconds>(mono - prev->at).count();
        if (age < (same ? 300 : 15)) continue;
      }
      updates.push_back(Update{grant, std::move(d), working, blocked});
    }
  }
  for (Update& u : updates) {
    auto queued = delivery::queue(u.grant, true, u.display);
    // A failed queue leaves the old entry, so the next pass tries again without a new wait.
    if (!queued) continue;
    std::lock_guard lock(sent.mu);
    sent.map.insert_or_assign(u.grant.id,
                              ActivitySent{std::move(u.display), std::chrono::steady_clock::now(), u.grant.key_id,
                                           u.working, u.blocked});
  }
}

}  // namespace notify::watch::activity
