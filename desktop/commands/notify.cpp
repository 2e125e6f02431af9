/*
 * Keeps the core's notification watcher running while it is wanted, and answers the commands that
 * list phones and send a test push. start runs a loop on a thread held in STARTER, and
 * starter_loop is the loop that compares what is wanted with the watcher held in RUNNING. Each
 * slot has its own mutex, and stop_all empties them in turn, the starter first. The phone commands
 * use neither slot.
 */
#include "desktop/commands/notify.h"

#include <system_error>

#include "core/codec.h"
#include "desktop/host/command_kit.h"
#include "desktop/host/stopping.h"
#include "core/jsonio.h"
#include "core/notify/store.h"
#include "core/notify/store/delivery.h"
#include "core/notify/watch.h"
#include "core/notify/watch/delivery.h"

namespace commands::notify {

StarterSlot STARTER;
RunningSlot RUNNING;

// The thread is created before the lock is taken and the slot is changed, so a failed launch
// leaves an earlier starter in place. The loop may already be running before its thread is stored.
std::expected<void, std::string> start(std::function<void(std::stop_token)> loop) {
  std::jthread thread;
  try {
    thread = std::jthread([loop = std::move(loop)](std::stop_token stop) { loop(stop); });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  std::lock_guard lock(STARTER.mutex);
  // Assigning over a jthread that is still joinable would request its stop and wait for it with
  // the lock held; detaching first avoids that wait.
  if (STARTER.value) {
    // The earlier starter is left to run on; it ends with the process.
    STARTER.value->thread.detach();
  }
  STARTER.value = Starter{std::move(thread)};
  return {};
}

// Only signals and returns at once. The thread stays in the slot, so a later stop_all can still
// join it.
void request_stop() {
  std::lock_guard lock(STARTER.mutex);
  if (STARTER.value) STARTER.value->thread.request_stop();
}

// The starter is joined before RUNNING is emptied; in the opposite order its loop could put a new
// watcher into the slot after the clean-up.
void stop_all() {
  {
    std::lock_guard lock(STARTER.mutex);
    if (STARTER.value) {
      STARTER.value->thread.request_stop();
      // The join happens with STARTER.mutex held, so a loop given to start must not lock that
      // mutex, or both threads would wait forever.
      if (STARTER.value->thread.joinable()) STARTER.value->thread.join();
      STARTER.value.reset();
    }
  }
  std::lock_guard lock(RUNNING.mutex);
  // Moving the pointer out leaves the slot null, so a second call finds nothing to stop.
  if (auto watcher = std::move(RUNNING.value)) watcher->stop();
}

namespace {

// The core's watcher handle behind the slot's interface.
class CoreWatcher : public Watcher {
 public:
  explicit CoreWatcher(::notify::watch::Watch w) : watch_(std::move(w)) {}
  void stop() override { watch_.stop(); }
  bool ended() const override { return watch_.ended(); }

 private:
  ::notify::watch::Watch watch_;
};

}  // namespace

StarterIo starter_io() {
  StarterIo io;
  // A failed read of the grants counts as having none. A pending revoke is reason enough on its
  // own, so the watcher can be wanted with an empty list of grants.
  io.wanted = [] {
    auto grants = ::notify::store::delivery::grants();
    return (grants && !grants->empty()) || ::notify::store::has_pending_revoke();
  };
  // A failed start gives null, which leaves RUNNING empty, so starter_loop tries again in its next
  // round.
  io.start_watcher = []() -> std::unique_ptr<Watcher> {
    auto w = ::notify::watch::Watch::start(std::nullopt);
    if (!w) return nullptr;
    return std::make_unique<CoreWatcher>(std::move(*w));
  };
  return io;
}

void starter_loop(std::stop_token stop, const StarterIo& io) {
  while (!stop.stop_requested()) {
    try {
      bool wanted = io.wanted();
      // Declared outside the locked block so that stop() runs after RUNNING.mutex is released and
      // does not hold up others who need the slot.
      std::unique_ptr<Watcher> dropped;
      {
        std::lock_guard lock(RUNNING.mutex);
        // A round either removes or starts, not both. A watcher that has ended while still wanted
        // is taken out in this round, and its replacement starts in the next.
        if (!wanted || (RUNNING.value && RUNNING.value->ended())) {
          dropped = std::move(RUNNING.value);
        } else if (!RUNNING.value) {
          RUNNING.value = io.start_watcher();
        }
      }
      if (dropped) dropped->stop();
    } catch (const std::exception&) {
      // A cycle that failed is the same as one that found nothing to change.
    }
    // Reached after a caught exception too, so a failing round waits before the next try instead
    // of spinning. A true result ends the loop.
    if (stopping::sleep_for(stop, io.step * 20)) break;
  }
}

namespace command {

// A storage error is reported as a failure, so the front end can tell it from having no phones,
// which gives an empty array.
app::Reply phones_list() {
  auto phones = ::notify::store::delivery::phones();
  if (!phones) return app::fail(phones.error(), fault::Kind::storage_failed);
  jsonio::Json out = jsonio::Json::array();
  for (const auto& p : *phones) {
    const auto& s = p.settings;
    out.push_back(jsonio::Json{{"id", p.id},
                               {"name", p.name},
                               {"lastSeen", p.last_seen},
                               {"alerts", p.alerts},
                               {"activeOnly", p.active_only},
                               {"needsYou", s.needs_you},
                               {"done", s.done},
                               {"errors", s.errors},
                               {"quota", s.quota},
                               {"liveActivities", s.live_activities},
                               {"quietHours", s.quiet_hours},
                               {"quietStartMinute", s.quiet_start_minute},
                               {"quietEndMinute", s.quiet_end_minute},
                               {"timeZone", s.time_zone}});
  }
  return jsonio::compact(out);
}

// The id is parsed and formatted again, so send_test gets one uniform spelling whichever form
// parse_uuid accepted.
app::Reply phone_test_push(std::string_view id) {
  auto uuid = codec::parse_uuid(id);
  if (!uuid) return app::fail("invalid phone id", "invalid_input");
  if (auto r = ::notify::watch::delivery::send_test(codec::format_uuid(*uuid)); !r) return std::unexpected(r.error());
  return std::string("null");
}

}  // namespace command

}  // namespace commands::notify

// ---- this area's commands: argument structs and handlers ----

namespace commands::notify::calls {
namespace {

using command_kit::Ctx;
using command_kit::Reply;
using command_kit::Id;
using command_kit::on;

Reply phones_list(Ctx&) { return command::phones_list(); }
Reply phone_test_push(Ctx&, const Id& a) { return command::phone_test_push(a.id); }
// An empty result means no objection. The refusal repeats the one in command::phone_test_push, so
// change the two together.
std::optional<Reply> phone_test_push_check(Ctx&, const Id& a) {
  if (codec::parse_uuid(a.id)) return std::nullopt;
  return Reply(app::fail("invalid phone id", "invalid_input"));
}

// Each command's handler, in the order of the area's table entries.
constexpr command_table::Handler handlers[] = {
    on<"phones_list", phones_list>(),
    on<"phone_test_push", phone_test_push, phone_test_push_check>(),
};
static_assert(command_table::pairs(handlers, Commands::table),
              "each table entry of this area needs exactly one handler here, at the same place");

}  // namespace
}  // namespace commands::notify::calls

std::span<const command_table::Handler> commands::notify::Commands::handlers() { return calls::handlers; }
