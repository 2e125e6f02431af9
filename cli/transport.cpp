// `quillmore transport`: the forced command of a paired machine. Checks the session and the
// argument shape, then replaces this process with the shipped multiplexer.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "cli/commands.h"
#include "cli/resumable/transport.h"

extern char** environ;

namespace cli {

namespace {

// The environment the command asks for: this process's (unless cleared) with its changes.
std::vector<std::string> child_environment(const process::Command& cmd) {
  std::vector<std::pair<std::string, std::string>> vars;
  if (!cmd.clear_env)
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
  for (const auto& [name, value] : cmd.env) {
    std::erase_if(vars, [&](const auto& v) { return v.first == name; });
    if (value) vars.emplace_back(name, *value);
  }
  std::vector<std::string> out;
  for (auto& [n, v] : vars) out.push_back(n + "=" + v);
  return out;
}

}  // namespace

Handler declare_transport(CLI::App& root) {
  CLI::App* app =
      root.add_subcommand("transport", "Paired phone transport into the bundled, private local Mulvo session");
  app->group("");
  app->fallthrough(false);
  app->prefix_command();
  auto run = [app](const Globals& globals) -> Outcome {
    std::vector<std::string> words = app->remaining();
    if (words.empty()) return fail("transport requires at least one argument");
    const std::string session = globals.session.value_or("");
    auto cmd = resumable::transport_command(session, words);
    if (!cmd) return fail(cmd.error().message());
    std::vector<std::string> argv_s{cmd->program};
    argv_s.insert(argv_s.end(), cmd->args.begin(), cmd->args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = child_environment(*cmd);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::fflush(stdout);
    ::execve(cmd->program.c_str(), argv.data(), envp.data());
    return fail(std::error_code(errno, std::generic_category()).message());
  };
  return Handler{app, run, false};
}

}  // namespace cli
