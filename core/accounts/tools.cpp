#include "accounts/tools.h"

#include <cerrno>

#include "process/child.h"
#include "process/search.h"
#include "quota/proc.h"

namespace accounts::tools {

namespace {

process::Command command_for(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const EnvChanges& env) {
  process::Command command(program.string(), args);
  command.env = env;
  return command;
}

}  // namespace

std::expected<int, Failure> run_quiet(std::string_view program, const std::vector<std::string>& args,
                                      const EnvChanges& env, std::chrono::milliseconds deadline,
                                      std::chrono::milliseconds poll) {
  auto resolved = process::find_program(program);
  if (!resolved) return std::unexpected(Failure::unavailable);
  auto command = command_for(*resolved, args, env);
  command.in = process::Stdio::null();
  command.out = process::Stdio::null();
  command.err = process::Stdio::null();
  // Its own group, so that the deadline ends the tool's descendants too.
  command.new_process_group = true;
  auto started = std::chrono::steady_clock::now();
  auto child = process::Child::spawn(command);
  if (!child) return std::unexpected(Failure::unavailable);
  auto status = child->wait_or_kill(started + deadline, poll);
  if (!status || !*status) return std::unexpected(Failure::timed_out);
  return (*status)->raw;
}

std::expected<std::string, Failure> capture(std::string_view program, const std::vector<std::string>& args,
                                            const EnvChanges& env, uint64_t timeout_seconds, uint64_t cap) {
  auto resolved = process::find_program(program);
  if (!resolved) return std::unexpected(Failure::unavailable);
  auto output = quota::proc::run(command_for(*resolved, args, env), timeout_seconds, cap);
  if (output) return std::move(output->bytes);
  if (output.error() == "timed out") return std::unexpected(Failure::timed_out);
  for (int code : {ENOENT, EACCES, ENOEXEC, ENOTDIR, ELOOP})
    if (output.error() == std::generic_category().message(code)) return std::unexpected(Failure::unavailable);
  return std::unexpected(Failure::failed);
}

}  // namespace accounts::tools
