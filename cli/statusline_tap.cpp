// `statusline-tap`: the command Claude Code runs as its status line. It records the rate limits
// of the status-line document on standard input, then runs the chained status-line command (the
// words after `--`) with the same input and exits with that command's status. It runs on every
// status-line refresh, so it starts nothing it does not need and never prints an error.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "cli/commands.h"
#include "core/fsutil/fd.h"
#include "core/paths.h"
#include "core/process/child.h"
#include "core/quota/claude.h"
#include "core/text.h"

namespace cli {

namespace {

constexpr std::size_t INPUT_CAP = 4u << 20;

// Standard input up to the cap; a read error keeps what was read.
std::string read_input() {
  std::string input;
  char buf[65536];
  while (input.size() < INPUT_CAP) {
    ssize_t n = ::read(STDIN_FILENO, buf, std::min(sizeof buf, INPUT_CAP - input.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buf, static_cast<std::size_t>(n));
  }
  return input;
}

std::int64_t now_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, secs.count());
}

// The chained command gets the whole of standard input: what was read for the reading, then,
// when that stopped at the cap, the rest as it arrives.
int chain(const std::vector<std::string>& words, const std::string& input) {
  process::Command command(words.front(), std::vector<std::string>(words.begin() + 1, words.end()));
  command.in = process::Stdio::pipe();
  auto child = process::Child::spawn(command);
  if (!child) return 1;
  // A chained command that stops reading must not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  {
    fsutil::Fd in = child->take_stdin();
    bool open = fsutil::write_all(in.get(), input).has_value();
    if (open && input.size() >= INPUT_CAP) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !fsutil::write_all(in.get(), std::string_view(buf, static_cast<std::size_t>(n)))) break;
      }
    }
  }
  auto status = child->wait();
  if (!status || !status->exited()) return 1;
  return status->code();
}

}  // namespace

Handler declare_statusline_tap(CLI::App& root) {
  struct Args {
    std::optional<std::string> profile, generation;
    std::vector<std::string> chain;
  };
  auto args = std::make_shared<Args>();
  CLI::App* app = root.add_subcommand(
      "statusline-tap", "Claude Code status-line tap: saves rate limits, then runs the chained command with the same stdin");
  CLI::Option* profile = app->add_option("--profile", args->profile)->type_name("<PROFILE>");
  CLI::Option* generation = app->add_option("--generation", args->generation)->type_name("<GENERATION>");
  profile->needs(generation);
  generation->needs(profile);
  // The chained command is only the words after `--`, none before: the parser files the `--` it
  // meets among this subcommand's leftovers, so a word offered to CHAIN while none is there came
  // before the separator and is refused (a usage error, exit status 2).
  app->add_option("CHAIN", args->chain, "The status-line command to chain to, after `--`")
      ->check(CLI::Validator(
          [app](const std::string&) -> std::string {
            for (const std::string& word : app->remaining())
              if (word == "--") return {};
            return "the chained command comes after `--`";
          },
          "", "after --"));
  app->validate_positionals();

  Handler handler;
  handler.app = app;
  handler.before_session = true;
  handler.run = [args](const Globals&) -> Outcome {
    const std::string input = read_input();
    const auto data_dir = paths::data_dir();
    if (args->profile && args->generation) {
      (void)quota::claude::tap_profile(data_dir, *args->profile, *args->generation, input, now_secs());
    } else {
      (void)quota::claude::tap(data_dir, input, now_secs());
      std::string home_text = paths::home().string();
      if (!text::valid_utf8(home_text)) home_text.clear();
      (void)quota::claude::tap_default(paths::data_dir(), home_text, input, now_secs());
    }
    if (args->chain.empty()) return {};
    int status = chain(args->chain, input);
    if (status == 0) return {};
    return std::unexpected(Failure{"", status});
  };
  return handler;
}

}  // namespace cli
