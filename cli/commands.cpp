#include "cli/commands.h"

#include <CLI/CLI.hpp>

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

namespace {
constexpr const char* PATH = "PATH";
}  // namespace

CLI::Option* path_value(CLI::Option* option) {
  CLI::Validator non_empty([](const std::string& value) { return value.empty() ? "the path is empty" : ""; }, "",
                           PATH);
  return option->check(non_empty);
}

bool takes_path(const CLI::Option* option) {
  try {
    // The parser answers a name it does not know with an exception.
    return const_cast<CLI::Option*>(option)->get_validator(PATH) != nullptr;
  } catch (const CLI::OptionNotFound&) {
    return false;
  }
}

}  // namespace cli
