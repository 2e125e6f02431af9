// `quillmore transport`: the forced command of a paired machine. Checks the session and the
// argument shape, then replaces this process with the shipped multiplexer.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include <unistd.h>

#include "cli/commands.h"
#include "cli/resumable/transport.h"

namespace cli {

Handler declare_transport(CLI::App& root) {
  CLI::App* app =
      root.add_subcommand("transport", "Paired phone transport into the bundled, private local Mulvo session");
  // An empty group name keeps the subcommand out of the help listing.
  app->group("");
  app->fallthrough(false);
  // Parsing stops at the first word this subcommand does not know; that word and all after it,
  // options included, stay in remaining() for transport_command to judge.
  app->prefix_command();
  auto run = [app](const Globals& globals) -> Outcome {
    std::vector<std::string> words = app->remaining();
    const std::string session = globals.session.value_or("");
    auto cmd = resumable::transport_command(session, words);
    if (!cmd) return fail(cmd.error().message());
    std::vector<std::string> argv_s{cmd->program};
    argv_s.insert(argv_s.end(), cmd->args.begin(), cmd->args.end());
    // These pointers lead into the strings of argv_s, which must stay alive and unchanged until
    // execve; the closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = cmd->environment();
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A successful execve discards this process's stdio buffers, so pending output is written
    // first.
    std::fflush(stdout);
    ::execve(cmd->program.c_str(), argv.data(), envp.data());
    // Reached only when execve failed, with errno still holding the reason.
    return fail(std::error_code(errno, std::generic_category()).message());
  };
  return Handler{app, run, false};
}

}  // namespace cli
