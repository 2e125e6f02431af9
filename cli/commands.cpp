#include "commands.h"

namespace cli {

namespace {

// One line per subcommand, in help order.
constexpr Declare COMMANDS[] = {
    &declare_resumable,
    &declare_transport,
    &declare_notify,
    &declare_status,
    &declare_snapshot,
    &declare_machine,
    &declare_account,
    &declare_usage,
    &declare_quota,
    &declare_insights,
    &declare_pair,
    &declare_device,
    &declare_fleet,
    &declare_statusline_tap,
    &declare_statusline_install,
    &declare_agy_titles,
};

}  // namespace

std::span<const Declare> commands() { return COMMANDS; }

}  // namespace cli
