// The entry of `quillmore`: parses the arguments, runs exactly one subcommand on the main thread
// and turns its outcome into output and an exit status.
//
// Exit statuses: 0 on success and for help and version requests, 2 for errors of the command
// line (the parser's message, the usage line and a hint at a similarly spelled word), 1 for a
// failing subcommand, reported as one line "<program name>: <error>" on standard error.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"
#include "mulvo/discovery.h"
#include "output.h"
#include "text.h"

namespace {

// Edit distance between two words, for suggesting a known word for a mistyped one.
std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The closest of `known` to `word`, when it is close enough to be a likely typo.
std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& known) {
  std::optional<std::string> best;
  std::size_t best_distance = 0;
  for (const auto& k : known) {
    std::size_t d = distance(word, k);
    if (!best || d < best_distance) best = k, best_distance = d;
  }
  std::size_t limit = std::max<std::size_t>(1, std::min(word.size(), best ? best->size() : 0) / 3);
  if (best && best_distance <= limit) return best;
  return std::nullopt;
}

// The deepest subcommand the parser entered, or the root.
const CLI::App* deepest(const CLI::App* app) {
  for (const CLI::App* sub : app->get_subcommands())
    if (sub->parsed()) return deepest(sub);
  return app;
}

std::string command_path(const CLI::App* app) {
  std::string path;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent())
    path = a->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

// Hints for the words the parser did not recognise.
std::vector<std::string> suggestions(const CLI::App& root, const CLI::App* at,
                                     const std::vector<std::string>& args) {
  std::vector<std::string> subcommands, options;
  for (const CLI::App* sub : at->get_subcommands({})) subcommands.push_back(sub->get_name());
  for (const CLI::App* a = at; a != nullptr; a = a->get_parent())
    for (const CLI::Option* opt : a->get_options())
      for (const auto& name : opt->get_lnames()) options.push_back("--" + name);
  std::vector<std::string> unknown = root.remaining(true);
  if (unknown.empty()) unknown = args;
  std::vector<std::string> out;
  for (const auto& word : unknown) {
    if (word.starts_with("--")) {
      std::string name = word.substr(0, word.find('='));
      if (std::find(options.begin(), options.end(), name) != options.end()) continue;
      if (auto hit = closest(name, options))
        out.push_back("  tip: a similar argument exists: '" + *hit + "'");
    } else if (!word.starts_with("-")) {
      if (std::find(subcommands.begin(), subcommands.end(), word) != subcommands.end()) continue;
      if (auto hit = closest(word, subcommands))
        out.push_back("  tip: a similar subcommand exists: '" + *hit + "'");
    }
  }
  return out;
}

int parse_failure(const CLI::App& root, const CLI::ParseError& e, bool secret_seen,
                  bool json_seen, const std::vector<std::string>& args) {
  bool help = dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr ||
              dynamic_cast<const CLI::CallForAllHelp*>(&e) != nullptr;
  bool version = dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr;
  // The secrets commands answer agents, which read one fixed word instead of a usage text.
  if (secret_seen && !help) {
    if (json_seen)
      std::fputs("{\"status\":\"invalid_input\"}\n", stdout);
    else
      std::fprintf(stderr, "%s: invalid_input\n", std::string(output::prog()).c_str());
    return 1;
  }
  if (help || version) {
    std::ostringstream out, err;
    const_cast<CLI::App&>(root).exit(e, out, err);
    std::cout << out.str();
    std::cout.flush();
    return 0;
  }
  const CLI::App* at = deepest(&root);
  std::string message = e.what();
  // A mistyped subcommand reaches the parser as a stray word at the root.
  if (at == &root)
    for (const auto& word : root.remaining(true))
      if (!word.starts_with("-")) {
        message = "unrecognized subcommand '" + word + "'";
        break;
      }
  // The message quotes the words given, which reach the terminal scrubbed like any outside text.
  std::cerr << "error: " << text::printable(message) << "\n";
  for (const auto& tip : suggestions(root, at, args)) std::cerr << text::printable(tip) << "\n";
  std::string path = command_path(at);
  std::cerr << "\nUsage: " << path << " [OPTIONS]" << (at->get_subcommands({}).empty() ? "" : " <COMMAND>")
            << "\n\nFor more information, try '" << path << " --help'.\n";
  return 2;
}

// Root flags the parser would accept in the wrong place: the version flag after a subcommand
// (the global options reach the root from any depth), and a value attached to --json.
std::optional<std::string> misplaced_root_flag(const std::vector<std::string>& args) {
  bool in_subcommand = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.starts_with("--json=")) return "unexpected value for '--json': the flag takes none";
    if (a == "--session") {
      ++i;
      continue;
    }
    if (in_subcommand && (a == "--version" || a == "-V"))
      return "unexpected argument '" + a + "' found";
    if (!a.starts_with("-")) in_subcommand = true;
  }
  return std::nullopt;
}

// The parser: the global options and the subcommands whose names `wanted` accepts, in help
// order, with the `help` subcommand when it accepts "help".
struct Parser {
  CLI::App root{"Quillmore command line", "quillmore"};
  cli::Globals globals;
  std::vector<cli::Handler> handlers;
  CLI::App* help = nullptr;
};

template <class Wanted>
std::unique_ptr<Parser> build(const Wanted& wanted) {
  auto parser = std::make_unique<Parser>();
  CLI::App& root = parser->root;
  root.set_version_flag("-V,--version", "quillmore 0.0.1");
  root.add_option("--session", parser->globals.session, "Mulvo session (default: mulvo's default session)")
      ->type_name("<SESSION>")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  root.add_flag("--json", parser->globals.json, "Print JSON")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
  // Subcommands hand options they do not know to the root, so the global options are accepted
  // after a subcommand too; set before the subcommands are added, which inherit it.
  root.fallthrough();
  root.require_subcommand(1);

  for (const cli::Command& command : cli::commands())
    if (wanted(command.name)) parser->handlers.push_back(command.declare(root));
  if (wanted("help")) {
    parser->help = root.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    parser->help->allow_extras();
  }
  return parser;
}

// Runs the handler of the subcommand that was given and leaves with its exit status.
[[noreturn]] void run(Parser& parser, const cli::Handler& handler) {
  cli::Globals& globals = parser.globals;
  // Every subcommand that may talk to the multiplexer gets the session resolved first: the
  // --session value as given, else the desktop's session; a refused session ends the run.
  if (!handler.before_session && !globals.session) {
    auto session = mulvo::app_session();
    if (!session) {
      std::fprintf(stderr, "%s: %s\n", std::string(output::prog()).c_str(),
                   text::printable(session.error().message()).c_str());
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }
    globals.session = std::move(*session);
  }
  cli::Outcome outcome;
  try {
    outcome = handler.run(globals);
  } catch (const std::exception& e) {
    outcome = cli::fail(e.what());
  }
  int status = 0;
  if (!outcome) {
    // Error texts carry names and paths from outside (files, catalogues, devices): one
    // scrubbing before they reach the terminal.
    if (!outcome.error().error.empty())
      std::fprintf(stderr, "%s: %s\n", std::string(output::prog()).c_str(),
                   text::printable(outcome.error().error).c_str());
    status = outcome.error().exit_status.value_or(1);
  }
  // The process-wide caches (parsed logs, price table) need no teardown: leaving without
  // freeing them spares touching every page of them once more.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  output::set_invoked_name(argc > 0 ? argv[0] : "");
  const bool secret_seen = std::find(args.begin(), args.end(), "secret") != args.end();
  const bool json_seen = std::find(args.begin(), args.end(), "--json") != args.end();
  auto named = [&](std::string_view name) { return std::find(args.begin(), args.end(), name) != args.end(); };
  auto every = [](std::string_view) { return true; };

  if (args.empty()) {
    std::cerr << build(every)->root.help();
    return 2;
  }
  if (auto misuse = misplaced_root_flag(args)) {
    std::cerr << "error: " << text::printable(*misuse) << "\n\nFor more information, try 'quillmore --help'.\n";
    return 2;
  }

  // Building every subcommand costs more than most commands take to start. A word of the command
  // line that names a subcommand is always read as that subcommand, so a parser with only the
  // subcommands named on it reads a line it accepts exactly as the whole parser does. Anything
  // else (an error, a request for help) is parsed again by the whole parser, which reports it:
  // what the user reads never depends on which parser answered. The version text is the same
  // in both.
  if (!named("help")) {
    auto parser = build(named);
    try {
      parser->root.parse(argc, argv);
      for (const cli::Handler& handler : parser->handlers)
        if (handler.app->parsed()) run(*parser, handler);
    } catch (const CLI::CallForVersion& e) {
      return parse_failure(parser->root, e, secret_seen, json_seen, args);
    } catch (const CLI::ParseError&) {
    }
  }

  auto parser = build(every);
  CLI::App& root = parser->root;
  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return parse_failure(root, e, secret_seen, json_seen, args);
  }

  if (parser->help->parsed()) {
    const CLI::App* target = &root;
    for (const auto& word : parser->help->remaining()) {
      const CLI::App* next = nullptr;
      for (const CLI::App* sub : target->get_subcommands({}))
        if (sub->get_name() == word) next = sub;
      if (next == nullptr) {
        std::cerr << "error: unrecognized subcommand '" << text::printable(word) << "'\n";
        return 2;
      }
      target = next;
    }
    std::cout << target->get_formatter()->make_help(target, target->get_name(),
                                                    CLI::AppFormatMode::Normal);
    return 0;
  }

  for (const cli::Handler& handler : parser->handlers)
    if (handler.app->parsed()) run(*parser, handler);
  std::cerr << root.help();
  return 2;
}
