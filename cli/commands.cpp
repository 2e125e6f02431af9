/*
 * Holds the table that ties each subcommand name to the function declaring it, and the helpers
 * that give an option's value stricter rules. The table's order is the order callers see. The path
 * helper leaves a named validator on the option, and a later query recognises the option by that
 * name alone.
 */
#include "cli/commands.h"

#include <algorithm>
#include <charconv>
#include <string>

#include <CLI/CLI.hpp>

#include "core/text.h"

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

// The span views a constant table with static storage, so it stays valid for the whole run.
std::span<const Command> commands() { return COMMANDS; }

namespace {
constexpr const char* PATH = "PATH";
}  // namespace

// The validator's name matters as much as its check: takes_path looks for it.
CLI::Option* path_value(CLI::Option* option) {
  CLI::Validator non_empty([](const std::string& value) { return value.empty() ? "the path is empty" : ""; }, "",
                           PATH);
  return option->check(non_empty);
}

// With max 10, "007" is rewritten as "7", while "11", "+5" and an empty value are refused. A
// number too large for 64 bits fails in from_chars.
CLI::Option* decimal_value(CLI::Option* option, std::uint64_t max) {
  CLI::Validator decimal(
      [max](std::string& value) -> std::string {
        std::uint64_t number = 0;
        const char* end = value.data() + value.size();
        auto [stop, error] = std::from_chars(value.data(), end, number, 10);
        const bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (value.empty() || !digits || stop != end || error != std::errc{} || number > max)
          return "the value " + text::quoted(value) + " is not a decimal number from 0 to " + std::to_string(max);
        // Written again without leading zeros, which the parser's own reading takes for octal.
        value = std::to_string(number);
        return "";
      },
      "");
  // Must be transform: check would discard the rewritten value.
  return option->transform(decimal);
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
