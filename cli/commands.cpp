#include "cli/commands.h"

namespace cli {

namespace {

// One line per subcommand, in help order.
constexpr Command COMMANDS[] = {
    {"resumable", &declare_resumable},
    {"transport", &declare_transport},
    {"secret", &declare_secret},
    {"notify", &declare_notify},
    {"open", &declare_open},
    {"focus", &declare_focus},
    {"status", &declare_status},
    {"snapshot", &declare_snapshot},
    {"machine", &declare_machine},
    {"account", &declare_account},
    {"usage", &declare_usage},
    {"insights", &declare_insights},
    {"quota", &declare_quota},
    {"pair", &declare_pair},
    {"device", &declare_device},
    {"fleet", &declare_fleet},
    {"statusline-tap", &declare_statusline_tap},
    {"statusline-install", &declare_statusline_install},
    {"agy-titles", &declare_agy_titles},
};

}  // namespace

std::span<const Command> commands() { return COMMANDS; }

}  // namespace cli
