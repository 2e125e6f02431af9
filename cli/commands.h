// The subcommands of `quillmore` and the contract each of them follows.
//
// A subcommand lives in its own cli/<name>.cpp (`open` and `focus`, which both bring the running
// application forward, share cli/app.cpp; `statusline-install` is in cli/statusline.cpp) and
// provides one function
//
//   cli::Handler declare_<name>(CLI::App& root);
//
// which adds the subcommand to the root with `root.add_subcommand(name, about)`, declares its
// options on that subcommand (binding them to state the handler owns, usually a shared_ptr
// captured by `run`), and returns the handler. It is registered by adding its name and that
// function, in help order, to `COMMANDS` in cli/commands.cpp: nothing else changes. Declaring
// has no effect besides building the parser: the entry declares only the subcommands named on
// the command line when that is enough to parse it.
//
// The entry parses the arguments, picks the handler of the subcommand that was given and calls
// `run` with the global options. `run` prints its output (JSON when `globals.json`) and returns
// nothing on success; on failure it returns the error sentence, which the entry prints as
// "<program name>: <error>" on standard error with exit status 1. A handler that must choose
// its own exit status (for example one that chains another program) returns it through
// `exit_status` and leaves the error empty.
//
// Parse errors never reach a handler: the entry reports them with the parser's message and
// exit status 2, and help and version requests with status 0. Help pages, the `help`
// subcommands and usage lines come from cli/help.h; a subcommand only names itself and its
// options with their help texts (a command hidden from the help is in the group "", an option
// in `help::HIDDEN`).
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The parser's types are only named here; a file that declares a command's options includes
// <CLI/CLI.hpp> itself, so the files that do not stay free of the parser's headers.
namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace cli {

// The global options, accepted before and after any subcommand.
struct Globals {
  std::optional<std::string> session;  // --session SESSION
  bool json = false;                   // --json
};

// What a handler reports besides success: an error sentence, or an exit status of its own.
struct Failure {
  std::string error;
  std::optional<int> exit_status;
};

using Outcome = std::expected<void, Failure>;

struct Handler {
  CLI::App* app = nullptr;  // the subcommand as declared on the root
  std::function<Outcome(const Globals&)> run;
  // Runs before the multiplexer session is resolved (commands that never talk to it and must
  // work whatever the session settings are).
  bool before_session = false;
};

// Shorthand for the common failure.
inline std::unexpected<Failure> fail(std::string error) {
  return std::unexpected(Failure{std::move(error), std::nullopt});
}

// A command that needs one of its subcommands and was given none (which the parser refuses
// before any handler runs, with this same page): its help on standard error and status 2.
Outcome help_of(const CLI::App& app);

// Declares the value of `option` a path: taken as the system gives it, without the check for
// valid UTF-8 that every other word of the command line gets, and never empty. Returns `option`.
CLI::Option* path_value(CLI::Option* option);
// Whether `option` was declared with `path_value`.
bool takes_path(const CLI::Option* option);

// Declares the value of `option` a whole number written in decimal digits alone, at most `max`
// (leading zeros change nothing: "010" is ten). The parser by itself would also take a sign,
// blanks, "0x" and a leading zero as other bases ("010" as eight), and an empty value as no value
// at all. Returns `option`.
CLI::Option* decimal_value(CLI::Option* option, std::uint64_t max);

using Declare = Handler (*)(CLI::App& root);

struct Command {
  std::string_view name;  // the name `declare` gives the subcommand
  Declare declare;
};

// Every subcommand, in the order the help lists them.
std::span<const Command> commands();

Handler declare_resumable(CLI::App& root);
Handler declare_transport(CLI::App& root);
Handler declare_status(CLI::App& root);
Handler declare_machine(CLI::App& root);
Handler declare_pair(CLI::App& root);
Handler declare_device(CLI::App& root);
Handler declare_fleet(CLI::App& root);
Handler declare_snapshot(CLI::App& root);
Handler declare_account(CLI::App& root);
Handler declare_usage(CLI::App& root);
Handler declare_quota(CLI::App& root);
Handler declare_statusline_tap(CLI::App& root);
Handler declare_insights(CLI::App& root);
Handler declare_agy_titles(CLI::App& root);
Handler declare_statusline_install(CLI::App& root);
Handler declare_notify(CLI::App& root);
Handler declare_secret(CLI::App& root);
Handler declare_open(CLI::App& root);
Handler declare_focus(CLI::App& root);

}  // namespace cli
