#include "commands.h"

namespace cli {

namespace {

// One line per subcommand, in help order.
constexpr Command COMMANDS[] = {
    {"notify", &declare_notify},
    {"resumable", &declare_resumable},
    {"transport", &declare_transport},
    {"status", &declare_status},
    {"snapshot", &declare_snapshot},
    {"machine", &declare_machine},
    {"account", &declare_account},
    {"usage", &declare_usage},
    {"quota", &declare_quota},
    {"insights", &declare_insights},
    {"pair", &declare_pair},
    {"device", &declare_device},
    {"fleet", &declare_fleet},
    {"statusline-tap", &declare_statusline_tap},
    {"statusline-install", &declare_statusline_install},
    {"agy-titles", &declare_agy_titles},
    {"open", &declare_open},
    {"focus", &declare_focus},
    {"secret", &declare_secret},
};

}  // namespace

std::span<const Command> commands() { return COMMANDS; }

}  // namespace cli
