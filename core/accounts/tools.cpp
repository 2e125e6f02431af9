/*
 * Both entry points resolve the program name, build a command with the caller's environment
 * changes and fold the process runner's failures into Failure. No state is kept between calls.
 * They differ in what survives a run: one gives the wait status and drops the output, the other
 * gives the output and drops the status.
 */
#include "core/accounts/tools.h"

#include <cerrno>

#include "core/process/run.h"
#include "core/process/search.h"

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
                                      const EnvChanges& env, std::chrono::milliseconds deadline) {
  auto resolved = process::find_program(program);
  if (!resolved) return std::unexpected(Failure::unavailable);
  process::RunOptions options;
  options.timeout = deadline;
  // The null device takes any amount of output, so a talkative child cannot stall on a full pipe.
  // Standard input is not set here and stays at the RunOptions default.
  options.out = process::Stdio::null();
  options.err = process::Stdio::null();
  auto ran = process::run(command_for(*resolved, args, env), options);
  // A non-zero exit is a result too, still encoded: on Linux exit code 1 arrives as 256.
  if (ran) return ran->status.raw;
  if (ran.error().kind == process::Failure::Kind::not_started) return std::unexpected(Failure::unavailable);
  return std::unexpected(Failure::timed_out);
}

std::expected<std::string, Failure> capture(std::string_view program, const std::vector<std::string>& args,
                                            const EnvChanges& env, uint64_t timeout_seconds, uint64_t cap) {
  auto resolved = process::find_program(program);
  if (!resolved) return std::unexpected(Failure::unavailable);
  auto output = process::run(command_for(*resolved, args, env),
                             process::RunOptions::strict(std::chrono::seconds(timeout_seconds), cap));
  if (output) return std::move(output->out);
  switch (output.error().kind) {
    case process::Failure::Kind::timed_out: return std::unexpected(Failure::timed_out);
    case process::Failure::Kind::not_started: return std::unexpected(Failure::unavailable);
    default: return std::unexpected(Failure::failed);
  }
}

}  // namespace accounts::tools
