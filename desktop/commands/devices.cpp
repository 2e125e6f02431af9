/*
 * Answers the devices grid and the pairing screen with JSON, and keeps device keys in step from a
 * background thread. A pairing starts in `pair_start_with`, which keeps the offer's folder in
 * `HELD`; polling, deciding and cancelling then work on that folder under `HELD_MU`, or on the
 * pairing found on disk while nothing is held. Commands that name a machine resolve its id through
 * `pick` before they touch a device. The sync thread sits in `SYNC` behind its own mutex, so the
 * setup step and the exit step cannot race over it. The wrappers at the end unpack the arguments
 * and tie each function to its table entry.
 */
#include "desktop/commands/devices.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "core/accounts/files.h"
#include "core/fsutil/fd.h"
#include "desktop/commands/qr.h"
#include "desktop/host/command_kit.h"
#include "desktop/host/stopping.h"
#include "desktop/terminal/terms.h"
#include "core/jsonio.h"
#include "core/machine/authkeys.h"
#include "core/machine/devices.h"
#include "core/machine/errors.h"
#include "core/machine/identity.h"
#include "core/machine/pair.h"
#include "core/machine/pair_json.h"
#include "core/machine/profiles.h"
#include "core/machine/routes.h"
#include "core/machine/routes_json.h"
#include "core/paths.h"
#include "core/platform/launch.h"
#include "core/text.h"

namespace commands::devices {

namespace {

using jsonio::Json;

// The JSON text null, the reply of commands that succeed with nothing to return and of a poll that
// finds no request.
app::Reply null_reply() { return std::string("null"); }
// Wraps a core error as a failed reply. `all_machines` and `pick` already yield a `fault::Error`,
// so their errors are returned without it.
app::Reply fail(const mulvo::Error& e) { return std::unexpected(app::Failure(e)); }

// The fingerprint of this computer's own user key; empty when it cannot be had.
std::string own_fingerprint() {
  const std::filesystem::path home = paths::home();
  if (home.empty()) return "";
  // This one key file is looked at; a user with only another type of key gets an empty
  // fingerprint, and the grid still shows the row.
  auto key = ::accounts::files::read(home / ".ssh/id_ed25519.pub");
  if (!key) return "";
  auto fp = machine::authkeys::fingerprint(*key);
  return fp ? *fp : "";
}

// The pairing this app offered last, its folder held open: the pairing screen polls, answers and
// cancels only that pairing, and one that a `quillmore pair` run offered since is left to that run.
// Before this app offers one, the pairing in progress is the one used.
std::mutex HELD_MU;
// Guarded by `HELD_MU`. Empty until the first offer and again after a successful cancel.
fsutil::Fd HELD;

// The request of the app's pairing; none once that pairing has ended.
std::expected<std::optional<machine::pair::Request>, mulvo::Error> request_now() {
  // Takes no lock itself: callers hold `HELD_MU` already, and std::mutex must not be locked twice
  // by one thread. The result has two layers, an error when the read fails and an empty optional
  // when there is no request, and callers must test both.
  if (HELD) return machine::pair::read_request_held(HELD.get());
  return machine::pair::read_request(machine::pair::dir() / "request.json");
}

bool listed(const std::vector<machine::Machine>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const machine::Machine& m) { return m.id == id; });
}

}  // namespace

machine::Machine here() {
  machine::Machine m;
  m.id = machine::LOCAL_ID;
  m.label = machine::local_label();
  m.session = ::terminal::session().value_or("");
  m.enabled = true;
  return m;
}

std::expected<std::vector<machine::Machine>, fault::Error> all_machines() {
  auto catalogue = machine::profiles::list();
  if (!catalogue) return std::unexpected(catalogue.error().fault());
  // This computer goes first, so `pick`, which takes the first match, finds it for "local"
  // whatever the catalogue holds.
  std::vector<machine::Machine> out{here()};
  out.insert(out.end(), catalogue->begin(), catalogue->end());
  return out;
}

std::expected<machine::Machine, fault::Error> pick(std::string_view id) {
  auto all = all_machines();
  if (!all) return std::unexpected(all.error());
  // Moving out of the list is fine because `all` is this call's own copy and is dropped on return.
  for (auto& m : *all)
    if (m.id == id) return std::move(m);
  return fault::fail(fault::Kind::not_found, "no machine " + std::string(id));
}

namespace command {

app::Reply devices_list() {
  auto statuses = machine::profiles::list_with_status();
  if (!statuses) return fail(statuses.error());
  std::string local_label = machine::local_label();
  Json columns = Json::array();
  columns.push_back(Json{{"id", machine::LOCAL_ID}, {"label", local_label}, {"online", true}});
  // Collects the same ids in the same order as the columns, so every paired device's row below
  // gets a chip for each column.
  std::vector<std::string> ids{machine::LOCAL_ID};
  for (const auto& s : *statuses) {
    columns.push_back(Json{{"id", s.machine.id}, {"label", s.machine.label}, {"online", s.online}});
    ids.push_back(s.machine.id);
  }

  Json own_chips = Json::object();
  // An offline machine is "failed" only when its detail tells of a refused login; a machine that
  // merely timed out stays "pending". The search text lacks its first letter so that both
  // "Permission denied" and "permission denied" match.
  for (const auto& s : *statuses)
    own_chips[s.machine.id] = s.online                                         ? "authorized"
                              : s.detail.find("ermission denied") != std::string::npos ? "failed"
                                                                                         : "pending";
  // Set after the loop so that "self" stands even if a status carries the local id.
  own_chips[machine::LOCAL_ID] = "self";
  Json rows = Json::array();
  rows.push_back(Json{{"fp", own_fingerprint()}, {"name", local_label}, {"this", true}, {"revoking", false},
                      {"chips", std::move(own_chips)}});

  auto paired = machine::devices::devices();
  if (!paired) return fail(paired.error());
  for (const auto& d : *paired) {
    Json chips = Json::object();
    for (const auto& id : ids) {
      // The tests below run in order: a removal under way turns an approved or waiting machine
      // into "failed", then approval wins over waiting. For a device being revoked that is
      // approved on A and unknown on B, A shows "failed" and B shows "none".
      bool approved = listed(d.machines, id), waiting = listed(d.pending, id);
      chips[id] = d.revoking && (approved || waiting) ? "failed"
                  : approved                          ? "authorized"
                  : waiting                           ? "pending"
                                                      : "none";
    }
    rows.push_back(Json{{"fp", d.fp}, {"name", d.name}, {"this", false}, {"revoking", d.revoking},
                        {"chips", std::move(chips)}});
  }
  return jsonio::compact(Json{{"machines", std::move(columns)}, {"devices", std::move(rows)}});
}

app::Reply pair_start() {
  auto program = paths::bundled_binary("quillmore");
  if (!program)
    return app::fail(
        "No device can be paired: this build of Quillmore has no quillmore program beside it. Install Quillmore from "
        "its package, then try again.",
        "not_installed");
  return pair_start_with(*program);
}

app::Reply pair_start_with(const std::filesystem::path& program) {
  auto routes = machine::routes::routes();
  // Stays JSON null when no route names an interface; otherwise the first name found is used.
  Json iface = nullptr;
  for (const auto& r : routes)
    if (!r.iface.empty()) {
      iface = r.iface;
      break;
    }
  // Having no route is a normal reply, not a failure: an empty payload and a ttl of 0. It returns
  // before anything is offered, so a pairing already held is left alone, and `routes.front()`
  // below has an element to read.
  if (routes.empty())
    return jsonio::compact(
        Json{{"payload", ""}, {"svg", ""}, {"ttl", 0}, {"routes", Json::array()}, {"iface", nullptr}});
  auto user = paths::login_name();
  if (!user)
    return app::fail(
        "No device can be paired: the account a device signs in to is unknown (USER is not set and this user has no "
        "entry in the user database).",
        "not_found");
  auto offered = machine::pair::offer_held(program.native(), routes.front().ip, *user, 22, routes);
  if (!offered) return fail(offered.error());
  // Points into `offered`, which lives to the end of the function. Only the sibling `folder` is
  // moved out below, so the offer stays readable.
  const machine::pair::Offer* offer = &offered->offer;
  {
    // The lock covers just the swap, not the making of the offer. From here on poll, decide and
    // cancel act on the new pairing.
    std::lock_guard g(HELD_MU);
    HELD = std::move(offered->folder);
  }
  // The payload holds the one-time private key: it goes into the reply and the code only.
  std::string payload = jsonio::compact(machine::pair::to_json(*offer));
  auto svg = qr::svg(payload);
  if (!svg) return std::unexpected(svg.error());
  return jsonio::compact(Json{{"payload", std::move(payload)},
                              {"svg", std::move(*svg)},
                              {"ttl", 120},
                              {"routes", machine::routes::to_json(routes)},
                              {"iface", std::move(iface)}});
}

app::Reply pair_poll() {
  // Held across the read, so a cancel or a new offer cannot replace the folder while its
  // descriptor is in use.
  std::lock_guard g(HELD_MU);
  auto request = request_now();
  if (!request) return fail(request.error());
  if (!*request) return null_reply();
  // `pubkey` goes out as an empty string; the fingerprint identifies the request, and the page can
  // hand it back to `pair_decide`.
  return jsonio::compact(Json{{"pubkey", ""}, {"name", (*request)->name}, {"fp", (*request)->fp}});
}

app::Reply pair_decide(bool allow, const std::vector<std::string>& machines, const std::optional<std::string>& fp) {
  // Read before the lock is taken. A catalogue that cannot be read fails the command even when the
  // answer is a refusal.
  auto all = all_machines();
  if (!all) return std::unexpected(all.error());
  machine::pair::Decision decision;
  decision.allow = allow;
  // Walks the known machines rather than the requested ids, so unknown ids drop out and duplicates
  // count once. With local, a and b known, a request for b, x, local yields local, b.
  for (const auto& m : *all)
    if (std::find(machines.begin(), machines.end(), m.id) != machines.end()) decision.machines.push_back(m);
  // The decision answers the request the user saw: the one the page names, else the one on disk
  // now. A device that logs in later with another key is not admitted by it.
  std::lock_guard g(HELD_MU);
  if (fp) {
    decision.fp = *fp;
  } else {
    auto request = request_now();
    if (!request) return fail(request.error());
    // With no request on disk `fp` keeps its initial value, and the decision is still passed on.
    if (*request) decision.fp = (**request).fp;
  }
  auto decided = HELD ? machine::pair::decide_held(HELD.get(), decision) : machine::pair::decide(decision);
  if (!decided) return fail(decided.error());
  return null_reply();
}

app::Reply pair_cancel() {
  std::lock_guard g(HELD_MU);
  auto cancelled = HELD ? machine::pair::cancel_held(HELD.get()) : machine::pair::cancel();
  if (!cancelled) return fail(cancelled.error());
  // Let go only after the cancel succeeded, so a failed one can be tried again on the same folder.
  // Afterwards the commands go back to the pairing on disk.
  HELD.reset();
  return null_reply();
}

app::Reply open_network_settings() {
  // It fails only when the settings program it found cannot be started.
  if (auto r = platform::launch::network_settings(); !r) return app::fail(r.error(), "not_installed");
  return null_reply();
}

app::Reply device_defer(std::string_view fp, std::string_view machine_id) {
  // An unknown id ends here as not_found, before the device's record is touched; "local" resolves
  // to this computer.
  auto m = pick(machine_id);
  if (!m) return std::unexpected(m.error());
  if (auto r = machine::devices::defer(fp, std::move(*m)); !r) return fail(r.error());
  return null_reply();
}

app::Reply device_authorize(std::string_view fp, std::string_view machine_id) {
  auto m = pick(machine_id);
  if (!m) return std::unexpected(m.error());
  if (auto r = machine::devices::authorize(fp, *m); !r) return fail(r.error());
  return null_reply();
}

app::Reply device_remove(std::string_view fp) {
  if (auto r = machine::devices::remove_device(fp); !r) return fail(r.error());
  return null_reply();
}

}  // namespace command

void sync_loop(std::stop_token stop, std::chrono::milliseconds every, const std::function<void(std::string)>& log) {
  // The whole run is inside the try because an exception that leaves a thread's function ends the
  // process through std::terminate.
  try {
    // Stays empty when no route has a subnet, and is passed on that way.
    std::optional<std::string> subnet;
    for (const auto& r : machine::routes::routes())
      if (r.subnet) {
        subnet = r.subnet;
        break;
      }
    // Done once per run, before the loop. A failure is logged and the pending removals are still
    // retried.
    if (auto r = machine::devices::sync_lines(subnet); !r)
      log("quillmore: device keys keep their old from= list: " + text::printable(machine::text(r.error())));
    while (!stop.stop_requested()) {
      if (auto r = machine::devices::retry_revocations(); !r)
        log("quillmore: could not read pending removals: " + text::printable(machine::text(r.error())));
      // The pause follows the work, so the first pass runs at once; a true result means that stop
      // was requested.
      if (stopping::sleep_for(stop, every)) break;
    }
  } catch (const std::exception& e) {
    log("quillmore: device sync stopped: " + text::printable(e.what()));
  }
}

namespace {

// The mutex guards the thread object, which launch assigns and stop detaches.
struct SyncThread {
  std::mutex mutex;
  std::jthread thread;
};
SyncThread SYNC;

}  // namespace

void sync_lines_on_launch() {
  std::lock_guard lock(SYNC.mutex);
  // Joinable means started and not yet detached, even if the loop has already returned, so a
  // repeated call does nothing. After `stop_sync` a new call would start a fresh loop.
  if (SYNC.thread.joinable()) return;
  try {
    // std::jthread hands its own stop token to a callable that accepts one; it is the token
    // `request_stop` signals. Its constructor throws std::system_error when no thread can be
    // created, and the application then runs without the sync.
    SYNC.thread = std::jthread([](std::stop_token stop) {
      sync_loop(stop, std::chrono::seconds(30), [](std::string line) { std::cerr << line << '\n'; });
    });
  } catch (const std::system_error&) {
    std::cerr << "quillmore: device sync could not start\n";
  }
}

void stop_sync() {
  std::lock_guard lock(SYNC.mutex);
  if (!SYNC.thread.joinable()) return;
  // Asked for before the thread is let go. Once detached it is no longer joinable, so the
  // destructor of the static `SYNC` does not wait for it at exit.
  SYNC.thread.request_stop();
  // Not joined: see the header.
  SYNC.thread.detach();
}

}  // namespace commands::devices

// ---- this area's commands: argument structs and handlers ----

namespace commands::devices::calls {
namespace {

using command_kit::Ctx;
using command_kit::Reply;
using command_kit::on;

// The fields carry the names and kinds of the arguments in the command's table entry, with
// std::optional for the one marked `opt`; change both together.
struct PairDecide {
  bool allow;
  std::vector<std::string> machines;
  std::optional<std::string> fp;
};
// Shared by defer and authorize, whose table entries take the same two texts.
struct DeviceMachine {
  std::string fp, machine;
};
struct Device {
  std::string fp;
};

// The `command::` prefix matters in these wrappers: without it the name would find the wrapper
// itself.
Reply devices_list(Ctx&) { return command::devices_list(); }
Reply pair_start(Ctx&) { return command::pair_start(); }
Reply pair_poll(Ctx&) { return command::pair_poll(); }
Reply pair_decide(Ctx&, const PairDecide& a) { return command::pair_decide(a.allow, a.machines, a.fp); }
Reply pair_cancel(Ctx&) { return command::pair_cancel(); }
Reply open_network_settings(Ctx&) { return command::open_network_settings(); }
Reply device_defer(Ctx&, const DeviceMachine& a) { return command::device_defer(a.fp, a.machine); }
Reply device_authorize(Ctx&, const DeviceMachine& a) { return command::device_authorize(a.fp, a.machine); }
Reply device_remove(Ctx&, const Device& a) { return command::device_remove(a.fp); }

// Each command's handler, in the order of the area's table entries.
constexpr command_table::Handler handlers[] = {
    on<"pair_start", pair_start>(),
    on<"pair_poll", pair_poll>(),
    on<"pair_decide", pair_decide>(),
    on<"pair_cancel", pair_cancel>(),
    on<"devices_list", devices_list>(),
    on<"device_defer", device_defer>(),
    on<"device_remove", device_remove>(),
    on<"device_authorize", device_authorize>(),
    on<"open_network_settings", open_network_settings>(),
};
// Adding, removing or moving a command in only one of the two lists stops the build here.
static_assert(command_table::pairs(handlers, Commands::table),
              "each table entry of this area needs exactly one handler here, at the same place");

}  // namespace
}  // namespace commands::devices::calls

// The span views a constant array of static lifetime, so it stays valid for the whole run. The
// `calls::` prefix is needed because plain `handlers` names this function.
std::span<const command_table::Handler> commands::devices::Commands::handlers() { return calls::handlers; }
