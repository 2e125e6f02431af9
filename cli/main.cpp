// The entry of `quillmore`: parses the arguments, runs exactly one subcommand on the main thread
// and turns its outcome into output and an exit status.
//
// Exit statuses: 0 on success and for help and version requests, 2 for errors of the command
// line (the parser's message, the usage line and a hint at a similarly spelled word), 1 for a
// failing subcommand, reported as one line "<program name>: <error>" on standard error.
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/help.h"
#include "core/mulvo/discovery.h"
#include "cli/output.h"
#include "core/text.h"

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

// Hints for the words the parser did not recognise.
std::vector<std::string> suggestions(const CLI::App* at, const std::vector<std::string>& unknown) {
  std::vector<std::string> subcommands, options;
  for (const CLI::App* sub : at->get_subcommands({})) subcommands.push_back(sub->get_name());
  for (const CLI::App* a = at; a != nullptr; a = a->get_parent())
    for (const CLI::Option* opt : a->get_options())
      for (const auto& name : opt->get_lnames()) options.push_back("--" + name);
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

// The secrets commands answer agents, which read one fixed word instead of a usage text.
int secret_refusal(bool json_seen) {
  if (json_seen)
    std::fputs("{\"status\":\"invalid_input\"}\n", stdout);
  else
    std::fprintf(stderr, "%s: invalid_input\n", std::string(output::prog()).c_str());
  return 1;
}

struct Marks {
  bool secret_seen = false;  // some argument is exactly "secret"
  bool json_seen = false;    // some argument is exactly "--json"
};

// An error of the command line at the command `at`: the message, any tips, the usage line of
// that command and where to read more; exit status 2.
int refuse(const CLI::App& at, const std::string& message, const std::vector<std::string>& tips, Marks marks) {
  if (marks.secret_seen) return secret_refusal(marks.json_seen);
  // The message quotes the words given, which reach the terminal scrubbed like any outside text.
  std::string out = "error: " + text::printable(message) + "\n";
  for (const auto& tip : tips) out += text::printable(tip) + "\n";
  out += "\n" + cli::help::usage(at) + "\n\nFor more information, try '" + cli::help::path(at) + " --help'.\n";
  std::fputs(out.c_str(), stderr);
  return 2;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

int parse_failure(const CLI::App& root, const CLI::ParseError& e, Marks marks) {
  bool help = dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr ||
              dynamic_cast<const CLI::CallForAllHelp*>(&e) != nullptr;
  if (marks.secret_seen && !help) return secret_refusal(marks.json_seen);
  const CLI::App* at = deepest(&root);
  if (help) {
    std::fputs(cli::help::page(*at).c_str(), stdout);
    return 0;
  }
  if (dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr) {
    std::fputs((std::string(e.what()) + "\n").c_str(), stdout);
    return 0;
  }
  // The words no command took, in command-line order: the likeliest cause of whatever the
  // parser reported. A mistyped subcommand reaches the parser as a stray word at the root.
  // A parse that failed at a command taking positionals leaves its `--` among them (with what
  // followed, when the failure came first): those words were in their place, and the failure is
  // the parser's own (`statusline-tap --profile a -- true` lacks --generation, not the `--`).
  // A command without positionals never gets here with a `--` (misplaced refuses it).
  std::vector<std::string> unknown = root.remaining(true);
  unknown.erase(std::find(unknown.begin(), unknown.end(), "--"), unknown.end());
  const auto tips = suggestions(at, unknown);
  if (at == &root)
    for (const auto& word : unknown)
      if (!word.starts_with("-")) return refuse(root, "unrecognized subcommand '" + word + "'", tips, marks);
  if (!unknown.empty())
    return refuse(*at,
                  std::string(unknown.size() > 1 ? "The following arguments were not expected: "
                                                 : "The following argument was not expected: ") +
                      joined(unknown),
                  tips, marks);
  // A command that needs a subcommand and was given none shows what it offers.
  auto given = at->get_subcommands([](const CLI::App* sub) { return sub->parsed(); });
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && at->get_require_subcommand_min() > 0 &&
      given.empty()) {
    std::fputs(cli::help::page(*at).c_str(), stderr);
    return 2;
  }
  return refuse(*at, e.what(), tips, marks);
}

// What the parser would let through but the grammar refuses: a value attached to a flag
// ("--sessions=false": a flag takes none), the version flag after a subcommand (the root's
// options reach every subcommand), words after `--` for a command without positionals, and a
// word that is not valid UTF-8 (every word but the value of an option that takes a path).
// Follows the words as the parser does: into subcommands, past the values of options that take
// one, up to `--` or, in a command that takes every word after its first positional
// (`transport`), that positional; the words from there on are only checked for UTF-8.
struct Misplaced {
  const CLI::App* at;
  std::string message;
};

bool takes_positionals(const CLI::App* at) {
  for (const CLI::Option* opt : at->get_options())
    if (opt->get_positional() && !opt->nonpositional()) return true;
  return false;
}

std::optional<Misplaced> misplaced(const CLI::App& root, const std::vector<std::string>& args) {
  auto option = [](const CLI::App* at, const std::string& name) -> const CLI::Option* {
    for (; at != nullptr; at = at->get_parent())
      if (const CLI::Option* opt = at->get_option_no_throw(name)) return opt;
    return nullptr;
  };
  auto not_text = [](const CLI::App* at, const std::string& word) {
    return Misplaced{at, "argument " + text::quoted(word) + " is not valid UTF-8"};
  };
  const CLI::App* at = &root;
  bool positional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--" || (positional && at->get_prefix_command())) {
      for (std::size_t j = i; j < args.size(); ++j)
        if (!text::valid_utf8(args[j])) return not_text(at, args[j]);
      // The words after "--" are values of the command's positionals, never options: one that
      // takes none refuses them, where the parser would hand them to the root, which read the
      // global options among them ("usage -- --json" printed JSON).
      if (word == "--" && !at->get_prefix_command() && i + 1 < args.size() && !takes_positionals(at)) {
        std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        return Misplaced{at, std::string(rest.size() > 1 ? "The following arguments were not expected: "
                                                         : "The following argument was not expected: ") +
                                 joined(rest)};
      }
      break;
    }
    if (word == "-V" || word == "--version") {
      if (at != &root) return Misplaced{at, "unexpected argument '" + word + "' found"};
      continue;
    }
    if (word.starts_with("--")) {
      std::size_t eq = word.find('=');
      std::string name = word.substr(0, eq);
      const CLI::Option* opt = option(at, name);
      if (opt == nullptr) {
        if (!text::valid_utf8(word)) return not_text(at, word);
        continue;
      }
      const bool flag = opt->get_expected_max() == 0;
      if (flag && eq != std::string::npos)
        return Misplaced{at, "unexpected value for '" + name + "': the flag takes none"};
      const bool path = cli::takes_path(opt);
      if (!path && !text::valid_utf8(word)) return not_text(at, word);
      if (!flag && eq == std::string::npos && ++i < args.size() && !path && !text::valid_utf8(args[i]))
        return not_text(at, args[i]);
      continue;
    }
    if (!text::valid_utf8(word)) return not_text(at, word);
    if (word.size() > 1 && word.starts_with("-")) continue;
    const CLI::App* sub = nullptr;
    for (const CLI::App* s : at->get_subcommands({}))
      if (s->get_name() == word) sub = s;
    if (sub != nullptr) {
      at = sub;
      positional = false;
    } else {
      positional = true;
    }
  }
  return std::nullopt;
}

// The parser: the global options, the subcommands whose names `wanted` accepts, in help order,
// and the `help` subcommands beside them.
struct Parser {
  CLI::App root{"Quillmore command line", "quillmore"};
  cli::Globals globals;
  std::vector<cli::Handler> handlers;
};

template <class Wanted>
std::unique_ptr<Parser> build(const Wanted& wanted) {
  auto parser = std::make_unique<Parser>();
  CLI::App& root = parser->root;
  // Set before the subcommands are added, which take these over: one page layout, and the
  // options a subcommand does not know handed to the root, so that the global options are
  // accepted after a subcommand too.
  root.formatter(cli::help::formatter());
  root.fallthrough();
  root.set_version_flag("-V,--version", "quillmore 0.0.1");
  root.add_option("--session", parser->globals.session,
                  "Mulvo session (default: the app's session, $TAMBERLY_SESSION or \"quillmore\")")
      ->type_name("<SESSION>")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  root.add_flag("--json", parser->globals.json, "Print JSON")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
  root.require_subcommand(1);

  for (const cli::Command& command : cli::commands())
    if (wanted(command.name)) parser->handlers.push_back(command.declare(root));
  if (wanted("help")) cli::help::add_help_commands(root);
  return parser;
}

// A reader of the output that has gone (`quillmore usage --json | head -c1`) ends the program
// quietly with status 0, whichever command and form of output was writing. A broken pipe
// elsewhere (none is expected: sockets and the pipes to children are written without the
// signal) keeps the signal's own ending.
void on_broken_pipe(int) {
  pollfd out[] = {{STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  if (::poll(out, 2, 0) > 0 && ((out[0].revents | out[1].revents) & (POLLERR | POLLHUP)) != 0) ::_exit(0);
  ::signal(SIGPIPE, SIG_DFL);
  ::raise(SIGPIPE);  // delivered once the handler returns
}

// Standard output is buffered: what a command printed reaches its file here at the latest. A
// write that failed on the way (a full disk, a device error) makes a command that succeeded
// fail with one error line, so lost output is never reported as success. Returns the status to
// leave with.
int flushed(int status) {
  errno = 0;
  const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (lost && status == 0) {
    const int error = errno;
    std::fprintf(stderr, "%s: cannot write the output: %s\n", std::string(output::prog()).c_str(),
                 error != 0 ? std::strerror(error) : "write error");
    status = 1;
  }
  std::fflush(stderr);
  return status;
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
      std::_Exit(flushed(1));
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
  std::_Exit(flushed(status));
}

int entry(int argc, char** argv) {
  // The readers run on many threads at once, and glibc gives each its own arena, whose heap it
  // grows by the page with one mprotect each: every one of them takes the process's memory map
  // for writing and holds up the page faults of every other thread. A pad of 4 MB gives a new
  // heap its first 4 MB at once (address space only: pages stay untouched until used), more than
  // a warm report's thread allocates, and the main heap grows and is trimmed in steps of that
  // size. 16 MB spared no more and kept a fifth more of a cold report's freed memory resident.
  ::mallopt(M_TOP_PAD, 4 << 20);
  struct sigaction broken_pipe {};
  broken_pipe.sa_handler = on_broken_pipe;
  sigemptyset(&broken_pipe.sa_mask);
  ::sigaction(SIGPIPE, &broken_pipe, nullptr);
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  output::set_invoked_name(argc > 0 ? argv[0] : "");
  const Marks marks{std::find(args.begin(), args.end(), "secret") != args.end(),
                    std::find(args.begin(), args.end(), "--json") != args.end()};
  auto named = [&](std::string_view name) { return std::find(args.begin(), args.end(), name) != args.end(); };
  auto every = [](std::string_view) { return true; };

  // Building every subcommand costs more than most commands take to start. A word of the command
  // line that names a subcommand is always read as that subcommand, so a parser with only the
  // subcommands named on it reads a line it accepts exactly as the whole parser does. Anything
  // else (an error, a request for help) is parsed again by the whole parser, which reports it:
  // what the user reads never depends on which parser answered. The version text is the same
  // in both.
  if (!named("help")) {
    auto parser = build(named);
    if (!misplaced(parser->root, args)) {
      try {
        parser->root.parse(argc, argv);
        for (const cli::Handler& handler : parser->handlers)
          if (handler.app->parsed()) run(*parser, handler);
      } catch (const CLI::CallForVersion& e) {
        return parse_failure(parser->root, e, marks);
      } catch (const CLI::ParseError&) {
      }
    }
  }

  auto parser = build(every);
  CLI::App& root = parser->root;
  if (auto wrong = misplaced(root, args)) return refuse(*wrong->at, wrong->message, {}, marks);
  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return parse_failure(root, e, marks);
  }

  if (const CLI::App* help = cli::help::help_given(root)) {
    auto wanted = cli::help::target(*help);
    if (wanted.app == nullptr)
      return refuse(*wanted.within, "unrecognized subcommand '" + wanted.unknown + "'",
                    suggestions(wanted.within, {wanted.unknown}), marks);
    std::fputs(cli::help::page(*wanted.app).c_str(), stdout);
    return 0;
  }
  for (const cli::Handler& handler : parser->handlers)
    if (handler.app->parsed()) run(*parser, handler);
  std::fputs(cli::help::page(root).c_str(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return flushed(entry(argc, argv)); }
