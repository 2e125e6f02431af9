// The desktop commands for paired devices and pairing: the devices grid, the pairing offer with
// its QR code, the user's decision, and admitting, deferring and removing a device. Also the
// machine list they share (this computer as "local", then the multiplexer's catalogue) and the
// device-sync loop the setup step starts.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/host/command_table.h"
#include "core/fault.h"
#include "core/machine/catalogue.h"

namespace commands::devices {

// This computer as a machine: id "local", its label, no target, the application's session (empty
// when it cannot be resolved), enabled, not selected. Never fails.
machine::Machine here();
// `here()` followed by the catalogue; the catalogue's error.
std::expected<std::vector<machine::Machine>, fault::Error> all_machines();
// The first machine of `all_machines()` with that id; "no machine <id>" (not_found).
std::expected<machine::Machine, fault::Error> pick(std::string_view id);

namespace command {

app::Reply devices_list();
app::Reply pair_start();
// `pair_start` offering `program`'s `pair accept` as the forced command.
app::Reply pair_start_with(const std::filesystem::path& program);
app::Reply pair_poll();
// `fp`: the fingerprint of the request the user saw, when the page sends it; otherwise the
// request on disk now. The decision answers only that request.
app::Reply pair_decide(bool allow, const std::vector<std::string>& machines, const std::optional<std::string>& fp);
app::Reply pair_cancel();
app::Reply open_network_settings();
app::Reply device_defer(std::string_view fp, std::string_view machine);
app::Reply device_authorize(std::string_view fp, std::string_view machine);
app::Reply device_remove(std::string_view fp);

}  // namespace command

// One run of the device-sync loop: brings the managed key lines in line with the first routed
// subnet, then retries pending removals every `every` until `stop` is requested (a pause ends at
// once then). Each diagnostic goes to `log` (one line, control characters escaped).
void sync_loop(std::stop_token stop, std::chrono::milliseconds every, const std::function<void(std::string)>& log);

// The setup step's call: starts the loop on its own thread (30 s between passes, lines on
// standard error) and returns. `stop_sync`, the exit's step, asks it to stop and does not wait:
// a pause ends at once, and a pass in progress ends with the process (every file it writes is
// replaced atomically).
void sync_lines_on_launch();
void stop_sync();

// This area's entries of the command table (desktop/commands/table.h); their argument structs
// and handlers are in devices.cpp.
struct Commands {
  static constexpr auto table = [] {
    using enum command_table::Type;
    using R = command_table::Runs;
    [[maybe_unused]] constexpr bool opt = true;
    return std::to_array<command_table::Entry>({
        {"pair_start", R::pool, {}, "PairStarted"},
        {"pair_poll", R::loop, {}, "PairRequest | null"},
        {"pair_decide", R::pool, {{"allow", flag}, {"machines", texts}, {"fp", text, opt}}, "null"},
        {"pair_cancel", R::pool, {}, "null"},
        {"devices_list", R::pool, {}, "DevicesView"},
        {"device_defer", R::pool, {{"fp", text}, {"machine", text}}, "null"},
        {"device_remove", R::pool, {{"fp", text}}, "null"},
        {"device_authorize", R::pool, {{"fp", text}, {"machine", text}}, "null"},
        {"open_network_settings", R::pool, {}, "null"},
    });
  }();
  // The handlers, paired with `table` place by place.
  static std::span<const command_table::Handler> handlers();
};

}  // namespace commands::devices
