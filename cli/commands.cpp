#include "commands.h"

namespace cli {

namespace {

// One line per subcommand, in help order.
constexpr Declare COMMANDS[] = {
    &declare_usage,
};

}  // namespace

std::span<const Declare> commands() { return COMMANDS; }

}  // namespace cli
