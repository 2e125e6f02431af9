/*
 * Turns pane changes into alerts, seals them for a phone and sends them. `emit` compares two pane
 * lists, decides per grant which alerts are due and hands each to `queue`, which numbers, encrypts
 * and stores the push before `deliver_claimed` sends it. Activity updates and the test push enter
 * at `queue` too. `DELIVERY` is shared by all threads of the process: its mutex guards the stored
 * push and its claims name the grants whose push is being sent. Grant files are also guarded by a
 * `GrantLock`, taken after that mutex.
 */
#include "core/notify/watch/delivery.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "core/jsonio.h"
#include "core/machine/devices.h"
#include "core/machine/devices_adopt.h"
#include "core/machine/host_pin.h"
#include "core/machine/identity.h"
#include "core/machine/profiles.h"
#include "core/codec.h"
#include "core/notify/idle.h"
#include "core/notify/store/delivery.h"
#include "core/notify/watch/policy.h"
#include "core/text.h"

namespace notify::watch {

Delivery DELIVERY;

}  // namespace notify::watch

namespace notify::watch::delivery {

namespace fs = std::filesystem;
using mulvo::model::AgentStatus;
using mulvo::model::Pane;

namespace {

// Compared before the increment: a stored 9007199254740990 is still accepted and goes out as
// 9007199254740991, the next call is refused. Up to there a reader that holds JSON numbers as
// doubles keeps them exact.
constexpr std::uint64_t SEQ_LIMIT = 9007199254740990ull;  // 2^53 - 2

// Rounds down, so the limits below cover the whole last second: 29.9 s counts as 29.
std::int64_t whole_seconds_since(Clock::time_point at, Clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
}

// The agent's name as an alert's sentence begins with it: its first character upper-cased
// ("\u00dfa" gives "SSa"), "Agent" when there is none.
std::string capitalised(const std::optional<std::string>& display_agent, const std::optional<std::string>& agent) {
  // A display name that is present but empty is still chosen, and gives "Agent" rather than the
  // other name.
  const std::optional<std::string>& name = display_agent ? display_agent : agent;
  if (!name || name->empty()) return "Agent";
  return text::upper_first(*name);
}

// Strips one mark and tells whether it did. Marks are compared as whole UTF-8 sequences, so a
// multi-byte bar is removed entirely or not at all.
bool trim_one(std::string_view& s, bool front) {
  static constexpr std::string_view MARKS[] = {"\u2502", "\u2503", "|", " ", "\t", "\n", "\r", "\v", "\f", "\u00a0"};
  for (std::string_view m : MARKS) {
    if (front ? s.starts_with(m) : s.ends_with(m)) {
      front ? s.remove_prefix(m.size()) : s.remove_suffix(m.size());
      return true;
    }
  }
  return false;
}

std::string_view trim_bars(std::string_view s) {
  while (trim_one(s, true)) {
  }
  while (trim_one(s, false)) {
  }
  return s;
}

// The pointer leads into the given list and is valid as long as that list is unchanged.
const Pane* find_pane(const std::vector<Pane>& panes, const std::string& id) {
  for (const Pane& p : panes)
    if (p.pane_id == id) return &p;
  return nullptr;
}

wire::Display pane_display(const Pane& pane, const std::string& kind, const std::string& label,
                           const std::string& pin, std::int64_t now, std::uint32_t working, std::uint32_t blocked,
                           std::string body) {
  wire::Display d;
  d.title = pane.title ? *pane.title : pane.label ? *pane.label : "Agent";
  d.machine = label;
  d.agent = pane.display_agent ? *pane.display_agent : pane.agent ? *pane.agent : "";
  d.state = kind;
  d.started_at = d.updated_at = now;
  d.working = working;
  d.blocked = blocked;
  d.machines = {label};
  d.route = {pin, pane.pane_id};
  d.body = std::move(body);
  return d;
}

}  // namespace

// Sends the stored push of a grant, if one is due. None means there is nothing to report, which
// includes a push that another thread has already claimed; a string is the reason it did not go
// through.
Result<std::optional<std::string>> deliver_claimed(const std::string& id) {
  std::unique_lock lock(DELIVERY.mu);
  if (DELIVERY.claims.contains(id)) return std::nullopt;
  // Claimed before the mutex is released, so a second thread cannot send the same push during the
  // network call.
  DELIVERY.claims.insert(id);
  store::delivery::Due due = store::delivery::due_push(id);
  if (!std::holds_alternative<store::delivery::DuePush>(due)) {
    DELIVERY.claims.erase(id);
    if (auto* reason = std::get_if<std::string>(&due)) return *reason;
    return std::nullopt;
  }
  // The network call runs unlocked; otherwise one slow send would hold up queueing and delivery
  // for all grants.
  lock.unlock();
  const auto& push = std::get<store::delivery::DuePush>(due);
  auto sent = store::delivery::send_push(push);
  lock.lock();
  // The outcome is recorded before the claim is given up, under the same lock, so no thread can
  // claim the push in between and send it again.
  auto report = store::delivery::finish_push(push, sent);
  DELIVERY.claims.erase(id);
  return report;
}

// An error means the push was not stored. A string means it was stored but its delivery reported a
// problem, so callers can tell the two apart.
Result<std::optional<std::string>> queue(const store::Grant& target, bool activity, wire::Display display) {
  // The push path depends on the grant id alone, so a grant has one slot; a push still waiting
  // there gets an attempt before the new one is written.
  const std::string id = target.id;
  (void)deliver_claimed(id);
  {
    std::lock_guard lock(DELIVERY.mu);
    store::Grant copy;
    {
      // Covers load, check, increment and save, so two processes cannot hand out the same sequence
      // number. It is released before sealing and taken again for the write.
      auto grant_lock = store::GrantLock::take(id);
      if (!grant_lock) return std::unexpected(grant_lock.error());
      auto grant = store::load_grant(store::grant_path(id));
      if (!grant) return std::unexpected(grant.error());
      auto ok = store::paired(grant->device_fp);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return bad("device is no longer paired");
      if (grant->seq > SEQ_LIMIT) return bad("sequence exhausted");
      grant->seq += 1;
      // Saved before the message is sealed: a later failure leaves a gap in the numbering, but a
      // number is not used for two messages.
      if (auto saved = store::save(store::grant_path(id), *grant); !saved) return std::unexpected(saved.error());
      copy = *grant;
    }
    auto key = codec::base64_decode(copy.key);
    if (!key || key->size() != 32) return bad("invalid key");
    const std::int64_t sent = store::delivery::unix_now();
    if (auto fits = display.bound(activity ? wire::ACTIVITY_BUDGET : wire::ALERT_BUDGET); !fits)
      return std::unexpected(fits.error());
    std::string nonce(12, '\0');
    // A fresh nonce for each message, since reusing one under the same key would break the
    // encryption.
    if (::getentropy(nonce.data(), nonce.size()) != 0) return bad("random generator unavailable");
    const char* kind = activity ? "activity" : "alert";
    // Key id, sequence, time and kind are bound to the ciphertext. They must equal the plain
    // values written below, or the phone cannot open the message.
    auto sealed = wire::seal(*key, nonce, wire::associated_data(copy.key_id, copy.seq, sent, kind), display.json());
    if (!sealed) return std::unexpected(sealed.error());
    auto event = codec::random_uuid();
    if (!event) return bad("random generator unavailable");
    // Keys in byte order: envelope {ciphertext, kid, nonce, sent, seq, v}, eventId, kind.
    jsonio::Json envelope = jsonio::Json::object();
    envelope["ciphertext"] = codec::base64_encode(*sealed);
    envelope["kid"] = copy.key_id;
    envelope["nonce"] = codec::base64_encode(nonce);
    envelope["sent"] = sent;
    envelope["seq"] = copy.seq;
    envelope["v"] = 1;
    jsonio::Json body = jsonio::Json::object();
    body["envelope"] = std::move(envelope);
    body["eventId"] = codec::format_uuid(*event);
    body["kind"] = kind;

    auto grant_lock = store::GrantLock::take(id);
    if (!grant_lock) return std::unexpected(grant_lock.error());
    auto now_grant = store::load_grant(store::grant_path(id));
    if (!now_grant) return std::unexpected(now_grant.error());
    std::error_code ec;
    // The grant was unlocked while sealing, and another process may have revoked it, renewed its
    // key or taken a newer number. In each case this message is out of date and is dropped.
    if (fs::exists(store::revoked_path(id), ec) || now_grant->secret != copy.secret ||
        now_grant->key_id != copy.key_id || now_grant->seq != copy.seq)
      return bad("registration changed before push");
    if (auto written = store::delivery::write_pending_push(store::push_path(id), *now_grant, jsonio::compact(body));
        !written)
      return std::unexpected(written.error());
  }
  // Called after the scope above has closed, because it locks `DELIVERY.mu` itself.
  return deliver_claimed(id);
}

// The pin that tells the phone which machine to open; none when the catalogue is unreadable or
// does not list the machine, and callers then send no alert or activity.
std::optional<std::string> route_pin(const std::string& machine_name) {
  if (machine_name == machine::LOCAL_ID) return machine::id();
  auto catalogue = machine::profiles::list();
  if (!catalogue) return std::nullopt;
  for (const auto& m : *catalogue)
    if (m.id == machine_name) return machine::host_pin(m);
  return std::nullopt;
}

// Looks for what a blocked agent is asking in the last lines of its pane. None when the request
// fails, the reply has another shape or no line fits; the caller then uses a general sentence.
std::optional<std::string> screen_ask(const mulvo::api::Client& client, const std::string& pane_id) {
  jsonio::Json params = jsonio::Json::object();
  params["format"] = "text";
  params["lines"] = 60;
  params["pane_id"] = pane_id;
  params["source"] = "recent";
  params["strip_ansi"] = true;
  auto reply = client.request("pane.read_passive", params);
  if (!reply || !reply->is_object()) return std::nullopt;
  auto read = reply->find("read");
  if (read == reply->end() || !read->is_object()) return std::nullopt;
  auto text_it = read->find("text");
  if (text_it == read->end() || !text_it->is_string()) return std::nullopt;
  // The lines below are views into this string, so the reply must outlive them.
  const std::string& all = text_it->get_ref<const std::string&>();
  std::vector<std::string_view> lines;
  std::string_view rest = all;
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A carriage return is dropped only where a newline followed it. Text that ends in a newline
    // gives one last empty line, which counts towards the 60.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() > 60) lines.erase(lines.begin(), lines.end() - 60);
  std::vector<std::string_view> bottom_up;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) bottom_up.push_back(trim_bars(*it));
  for (std::string_view line : bottom_up)
    if (line.size() >= 2 && line.starts_with("$ ")) return "Run \u00b7 " + std::string(text::trim(line.substr(2)));
  // Otherwise the lowest line that ends in a question mark.
  for (std::string_view line : bottom_up)
    if (!line.empty() && line.ends_with('?')) return std::string(line);
  return std::nullopt;
}

// First updates the timers from the status changes, then walks grants and panes to send alerts.
// `previous` and `current` must be successive lists of the same machine, as alerts come from the
// difference between them.
void emit(const std::vector<Pane>& previous, const std::vector<Pane>& current, const std::string& machine_id,
          const std::string& machine_label, const std::vector<std::string>& exited, AlertMemory& alert_memory,
          PaneTimes& working_since, PaneTimes& unblocked_at, const mulvo::api::Client& client) {
  const Clock::time_point mono = Clock::now();
  std::set<std::string> short_runs;
  for (const Pane& pane : current) {
    const Pane* prev = find_pane(previous, pane.pane_id);
    const AgentStatus status = pane.agent_status;
    // A pane that blocks again after at least 5 s may alert at once. Blocked at 0, released at 10
    // and blocked at 16 clears the memory for every grant; blocked at 13 keeps it, and the 30 s
    // limit mutes the repeat.
    if (status == AgentStatus::Blocked && prev && prev->agent_status != AgentStatus::Blocked) {
      auto it = unblocked_at.find(pane.pane_id);
      if (it != unblocked_at.end()) {
        bool old_enough = whole_seconds_since(it->second, mono) >= 5;
        unblocked_at.erase(it);
        if (old_enough) {
          const std::string key = pane.pane_id + ":blocked";
          std::erase_if(alert_memory, [&](const auto& e) { return e.first.second == key; });
        }
      }
    }
    if (status != AgentStatus::Blocked && prev && prev->agent_status == AgentStatus::Blocked)
      unblocked_at[pane.pane_id] = mono;
    // Returning from blocked to working continues the same run, so time spent waiting for an
    // answer counts towards its length.
    if (status == AgentStatus::Working &&
        (!prev || (prev->agent_status != AgentStatus::Working && prev->agent_status != AgentStatus::Blocked)))
      working_since[pane.pane_id] = mono;
    if (status == AgentStatus::Done && !(prev && prev->agent_status == AgentStatus::Done)) {
      auto it = working_since.find(pane.pane_id);
      if (it != working_since.end()) {
        auto age = whole_seconds_since(it->second, mono);
        // A run under 120 s raises no "done" alert. A run whose start was not seen has no entry
        // and is not treated as short.
        if (age <= 119) short_runs.insert(pane.pane_id);
        working_since.erase(it);
      }
    }
  }
  // Bounds the memory kept for panes that vanished. Clearing costs little: a short run may then be
  // announced, or a repeated block stays muted for its 30 s.
  if (working_since.size() > 1024) working_since.clear();
  if (unblocked_at.size() > 1024) unblocked_at.clear();

  // The returns from here on come after the timers were updated, so those stay right even when
  // nothing can be sent.
  auto pin = route_pin(machine_id);
  if (!pin) return;
  auto grants = store::delivery::grants();
  auto devices = machine::devices::devices();
  if (!grants || !devices) return;
  const std::int64_t now = store::delivery::unix_now();
  std::uint32_t working = 0, blocked = 0;
  for (const Pane& p : current) {
    working += p.agent_status == AgentStatus::Working;
    blocked += p.agent_status == AgentStatus::Blocked;
  }
  auto is_exited = [&](const std::string& id) { return std::find(exited.begin(), exited.end(), id) != exited.end(); };
  // Screen texts by pane, shared by all grants of this call, so each blocked pane is read at most
  // once; a failed read is remembered as well.
  std::map<std::string, std::optional<std::string>> details;

  for (const store::Grant& grant : *grants) {
    const machine::devices::Device* device = nullptr;
    for (const auto& d : *devices) {
      // The search goes on past records that are inactive or do not carry this machine, since
      // another one with the same fingerprint may qualify.
      if (d.fp != grant.device_fp || !machine::devices::adopt::active(d)) continue;
      bool carries = std::any_of(d.machines.begin(), d.machines.end(),
                                 [&](const machine::Machine& m) { return m.id == machine_id; });
      if (carries) {
        device = &d;
        break;
      }
    }
    if (device == nullptr || !grant.alerts) continue;
    // Skipped only if `active_until` has passed and the idle check reports an active Mac; either
    // one failing lets the alerts through.
    if (grant.active_only && grant.active_until < now && idle::active_mac(*device)) continue;

    // The body is passed as a function and built last, so a muted or disabled alert causes no
    // screen read.
    auto send = [&](const Pane& pane, const std::string& kind, const std::string& alert_key,
                    const std::function<std::string()>& body_of) {
      if (!policy::alert_enabled(grant.settings, kind, now)) return;
      auto key = std::pair{grant.id, alert_key};
      // Muted per grant, pane and kind until 30 s have passed since the last one.
      if (auto it = alert_memory.find(key); it != alert_memory.end() && whole_seconds_since(it->second, mono) <= 29)
        return;
      // Noted before queueing, so a failed attempt also counts and is not repeated on every burst.
      alert_memory[key] = mono;
      (void)queue(grant, false, pane_display(pane, kind, machine_label, *pin, now, working, blocked, body_of()));
    };

    for (const Pane& pane : current) {
      const Pane* prev = find_pane(previous, pane.pane_id);
      const std::string name = capitalised(pane.display_agent, pane.agent);
      // A pane that is still listed but has newly failed to restore. Tested first, so a pane gives
      // at most one alert per grant here.
      if (is_exited(pane.pane_id) && prev && pane.restore_error && !prev->restore_error && prev->agent &&
          prev->agent_status != AgentStatus::Done) {
        send(pane, "exited", pane.pane_id + ":exited", [&] { return name + " exited"; });
      } else if (pane.agent_status == AgentStatus::Blocked) {
        // A pane without a previous entry raises nothing, so the first sight of an already blocked
        // agent stays silent.
        if (prev && prev->agent_status != AgentStatus::Blocked)
          send(pane, "blocked", pane.pane_id + ":blocked", [&] {
            auto it = details.find(pane.pane_id);
            if (it == details.end()) it = details.emplace(pane.pane_id, screen_ask(client, pane.pane_id)).first;
            return it->second ? *it->second : name + " needs you";
          });
      } else if (pane.agent_status == AgentStatus::Done) {
        if (prev && prev->agent_status != AgentStatus::Done && !short_runs.contains(pane.pane_id))
          send(pane, "done", pane.pane_id + ":done", [&] { return name + " is done"; });
      }
    }
    // Panes that left the list altogether. The alert is built from their last known state, while
    // its counts come from the current list.
    for (const Pane& gone : previous) {
      if (!is_exited(gone.pane_id) || gone.agent_status == AgentStatus::Done || find_pane(current, gone.pane_id) ||
          !gone.agent)
        continue;
      send(gone, "exited", gone.pane_id + ":exited", [] { return std::string("An agent exited"); });
    }
  }
}

// Calls `queue` directly, so alert settings and the 30 s limit do not hold the test back.
std::expected<void, fault::Error> send_test(std::string_view id) {
  const auto path = store::grant_path(id);
  auto grant = store::load_grant(path);
  if (!grant) {
    std::error_code ec;
    // A file that exists but cannot be loaded is a storage failure; a missing one means the id is
    // unknown.
    return fault::fail(std::filesystem::exists(path, ec) ? fault::Kind::storage_failed : fault::Kind::not_found,
                       grant.error());
  }
  std::int64_t now = store::delivery::unix_now();
  std::string label = machine::local_label();
  wire::Display display;
  display.title = "Test";
  display.machine = label;
  display.state = "done";
  display.started_at = now;
  display.updated_at = now;
  display.machines = {label};
  display.route.machine = route_pin(machine::LOCAL_ID).value_or("");
  display.body = "Push works";
  auto queued = queue(*grant, false, std::move(display));
  if (!queued) return fault::fail(fault::Kind::storage_failed, queued.error());
  // A delivery that did not go through is this call's failure: the push stays queued for the
  // watcher's next attempt, but the user asked to see it arrive now.
  if (*queued) return fault::fail(fault::Kind::unreachable, **queued);
  return {};
}

}  // namespace notify::watch::delivery
