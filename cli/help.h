// The help pages and usage lines of `quillmore`. One layout serves `--help`, `help [COMMAND]...`
// (beside the subcommands of every command that has some), a command given without the
// subcommand it needs, and the usage line under an error of the command line.
#pragma once
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

namespace cli::help {

// The group of options that are accepted but left out of the help. (The parser's own hidden
// group, "", would also take their names out of its error messages.)
inline constexpr const char* HIDDEN = "Hidden";

// The formatter of every command: set on the root before its subcommands are added (they take
// it over). A subcommand's page lists, after its own options, the root's global options as
// "Inherited options", since they are accepted after any subcommand. The usage line names a
// subcommand as <COMMAND>, as the errors do.
std::shared_ptr<CLI::FormatterBase> formatter();

// The command's name after those of its parents: "quillmore account rm".
std::string path(const CLI::App& app);

// The command's help page, as `--help` prints it.
std::string page(const CLI::App& app);

// "Usage: quillmore account rm [OPTIONS] PROVIDER ALIAS", without a line feed.
std::string usage(const CLI::App& app);

// Adds the subcommand `help [COMMAND]...` to `app` and to every command below it that has
// subcommands of its own; call once the tree is complete.
void add_help_commands(CLI::App& app);

// The `help` subcommand that was given, anywhere in the tree under `root`; null when none was.
const CLI::App* help_given(const CLI::App& root);

// What a given `help` command asks for: the command its words name, starting from the command it
// belongs to, or the first word that names none and the command it was looked for in.
struct Target {
  const CLI::App* app = nullptr;  // null when `unknown` is set
  std::string unknown;
  const CLI::App* within = nullptr;
};
Target target(const CLI::App& help);

}  // namespace cli::help
