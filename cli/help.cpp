/*
 * Lays out help pages and usage lines from the parser's command tree, and adds and resolves the
 * `help` subcommands in it. Pages and usage lines go through the formatter a command carries,
 * under its full path. After a parse, help_given finds the `help` that was entered and target
 * walks its words down from that command's parent. The tree must be complete before
 * add_help_commands runs, since later commands would get no `help`.
 */
#include "cli/help.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/commands.h"

namespace cli::help {

namespace {

constexpr const char* HELP = "help";
constexpr const char* WORDS = "COMMAND";

class Formatter : public CLI::Formatter {
 public:
  Formatter() {
    label("SUBCOMMAND", "<COMMAND>");
    label("SUBCOMMANDS", "<COMMAND>");
  }

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    std::ostringstream out;
    out << make_description(app) << make_usage(app, name) << make_positionals(app) << groups(app)
        << inherited(app) << make_subcommands(app, mode) << '\n'
        << make_footer(app);
    return out.str();
  }

  // A command that takes every word after its first as its own (`transport`) names them.
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string line = CLI::Formatter::make_usage(app, std::move(name));
    // Inserted before the trailing line feeds: "Usage: x\n\n" becomes "Usage: x [ARGS...]\n\n".
    if (app->get_prefix_command()) line.insert(line.find_last_not_of('\n') + 1, " [ARGS...]");
    return line;
  }

 private:
  // The command's own options, one section per group; hidden ones left out.
  std::string groups(const CLI::App* app) const {
    std::string out;
    for (const std::string& group : app->get_groups()) {
      if (group.empty() || group == HIDDEN) continue;
      std::vector<const CLI::Option*> options = app->get_options(
          [&group](const CLI::Option* opt) { return opt->get_group() == group && opt->nonpositional(); });
      if (!options.empty()) out += make_group(group, false, options);
    }
    return out;
  }

  // The root's own options (help and version aside) on the page of any command below it.
  std::string inherited(const CLI::App* app) const {
    const CLI::App* root = app;
    while (root->get_parent() != nullptr) root = root->get_parent();
    // On the root's own page, groups() has already listed these options.
    if (root == app) return {};
    std::vector<const CLI::Option*> options = root->get_options([root](const CLI::Option* opt) {
      return opt->nonpositional() && !opt->get_group().empty() && opt != root->get_help_ptr() &&
             opt != root->get_help_all_ptr() && opt != root->get_version_ptr();
    });
    if (options.empty()) return {};
    return make_group("Inherited options", false, options);
  }
};

const CLI::App* own_help(const CLI::App& app) {
  // The empty filter yields every declared child; the call without an argument would yield only
  // the parsed ones.
  for (const CLI::App* sub : app.get_subcommands({}))
    if (sub->get_name() == HELP) return sub;
  return nullptr;
}

}  // namespace

std::shared_ptr<CLI::FormatterBase> formatter() {
  static const auto FORMATTER = std::make_shared<Formatter>();
  return FORMATTER;
}

std::string path(const CLI::App& app) {
  std::string out = app.get_name();
  for (const CLI::App* a = app.get_parent(); a != nullptr; a = a->get_parent()) out = a->get_name() + " " + out;
  return out;
}

std::string page(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, path(app), CLI::AppFormatMode::Normal);
}

std::string usage(const CLI::App& app) {
  // The base formatter type has no make_usage, hence the cast; a formatter of another kind gets a
  // bare line with the path.
  auto* format = dynamic_cast<const CLI::Formatter*>(app.get_formatter().get());
  std::string line = format != nullptr ? format->make_usage(&app, path(app)) : "Usage: " + path(app) + "\n";
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

void add_help_commands(CLI::App& app) {
  // Listed before `help` is added, so the recursion never enters the new command. A command
  // without children gets none, and one that already has `help` is skipped with everything below
  // it.
  std::vector<CLI::App*> subs = app.get_subcommands({});
  if (subs.empty() || own_help(app) != nullptr) return;
  for (CLI::App* sub : subs) add_help_commands(*sub);
  CLI::App* help = app.add_subcommand(HELP, "Print this message or the help of the given subcommand(s)");
  // A subcommand takes over its parent's group and footer: shown whatever group the command
  // itself is in (the children of a hidden command are listed), and without its footer.
  help->group("Subcommands");
  help->footer("");
  // Without dashes the name makes this a positional. It is not required, so a bare `help` parses
  // too.
  help->add_option(WORDS, "The subcommand whose help to print")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->allow_extra_args();
}

const CLI::App* help_given(const CLI::App& root) {
  for (const CLI::App* sub : root.get_subcommands({})) {
    if (!sub->parsed()) continue;
    if (sub->get_name() == HELP) return sub;
    // Only the first parsed child is followed: for `account help`, that is `account`, then its
    // `help`.
    return help_given(*sub);
  }
  return nullptr;
}

// With no words the result is the parent itself. `help account rm` steps from the root to
// `account` to `rm`; if `rm` did not exist, the result would hold a null app, "rm" and `account`.
Target target(const CLI::App& help) {
  const CLI::App* at = help.get_parent();
  const CLI::Option* words = help.get_option_no_throw(WORDS);
  for (const std::string& word : words != nullptr ? words->results() : std::vector<std::string>{}) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : at->get_subcommands({}))
      if (sub->get_name() == word) next = sub;
    if (next == nullptr) return Target{nullptr, word, at};
    at = next;
  }
  return Target{at, {}, at};
}

}  // namespace cli::help

namespace cli {

// The empty error text keeps main from printing an error line after the page; the exit status is
// 2.
Outcome help_of(const CLI::App& app) {
  std::fputs(help::page(app).c_str(), stderr);
  return std::unexpected(Failure{"", 2});
}

}  // namespace cli
