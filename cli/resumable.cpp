// `quillmore resumable`: the phone's private transport. `challenge` and `bootstrap` run over SSH
// and print one JSON line each; `serve` is the detached helper that bootstrap starts.
#include <cstdio>
#include <memory>
#include <string>
#include <cerrno>
#include <system_error>

#include <CLI/CLI.hpp>

#include <unistd.h>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/resumable/bootstrap.h"

namespace cli {

// Declares the three subcommands and returns one handler that runs whichever of them was parsed.
// `challenge` and `bootstrap` print their JSON line only on success; `bootstrap` first reads the
// signed proof from standard input. `serve` takes the private folder that a bootstrap puts on the
// helper's command line. A failing step ends the handler with that step's error sentence.
Handler declare_resumable(CLI::App& root) {
  struct Args {
    std::string device;
    std::string bind;
    std::string dir;
  };
  // Shared, because the parser's options and the handler below both use these strings after this
  // function has returned.
  auto args = std::make_shared<Args>();
  CLI::App* app = root.add_subcommand("resumable", "Opt-in secure transport for one approved phone");
  app->require_subcommand(1);
  CLI::App* challenge = app->add_subcommand("challenge", "Issue a short-lived signing challenge for a paired device");
  challenge->add_option("--device", args->device)->required()->type_name("<DEVICE>");
  CLI::App* bootstrap = app->add_subcommand("bootstrap", "Provision or reuse one device's private transport helper");
  bootstrap->add_option("--device", args->device)->required()->type_name("<DEVICE>");
  bootstrap->add_option("--bind", args->bind)
      ->type_name("<BIND>")
      ->group(cli::help::HIDDEN)
      ->check([](const std::string& value) {
        // An empty string tells CLI11 that the value is valid; other text is shown as the error.
        return resumable::bind::parse(value) ? std::string() : "'" + value + "' is not an IP address";
      });
  CLI::App* serve = app->add_subcommand("serve", "Internal detached helper");
  serve->group("");
  path_value(serve->add_option("--dir", args->dir)->required()->type_name("<DIR>"));
  // Hidden from the root's help; set once the subcommands exist, which take over the group of
  // their parent when added.
  app->group("");

  auto run = [args, challenge, bootstrap, serve](const Globals&) -> Outcome {
    if (challenge->parsed()) {
      auto line = resumable::challenge(args->device);
      if (!line) return fail(line.error());
      std::printf("%s\n", line->c_str());
      return {};
    }
    if (bootstrap->parsed()) {
      std::string input;
      // One byte more than the proof limit, so that an oversized input can be noticed.
      char buf[1025];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(std::error_code(errno, std::generic_category()).message());
        if (n == 0) break;
        input.append(buf, static_cast<std::size_t>(n));
        // Stops an endless input early: at 1025 bytes the loop ends and read_proof answers "proof
        // too large".
        if (input.size() > 1024) break;
      }
      auto proof = resumable::read_proof(input);
      if (!proof) return fail(proof.error());
      std::optional<resumable::bind::Address> bind;
      // The option's check has already refused text that does not parse.
      if (!args->bind.empty()) bind = resumable::bind::parse(args->bind);
      auto d = resumable::bootstrap(args->device, bind, *proof);
      if (!d) return fail(d.error());
      std::printf("%s\n", resumable::to_json(*d).c_str());
      return {};
    }
    // One subcommand is required, so with the other two ruled out this is `serve`.
    auto served = resumable::serve(args->dir);
    if (!served) return fail(served.error());
    (void)serve;
    return {};
  };
  return Handler{app, run, false};
}

}  // namespace cli
