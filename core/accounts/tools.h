// Running the agents' own command-line tools (`claude`, `codex`). A bare tool name is found by
// `process::find_program`: only in the absolute entries of PATH, so a `claude` planted in a
// project folder cannot run in its place.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace accounts::tools {

// Environment changes for a child: a value sets the variable, none removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

enum class Failure {
  unavailable,  // not found, or could not be started
  timed_out,    // still running at the deadline: killed and reaped
  failed,       // any other failure (output over the cap, a failed wait)
};

// Runs the tool with all three standard streams on the null device; returns its raw wait status.
std::expected<int, Failure> run_quiet(std::string_view program, const std::vector<std::string>& args,
                                      const EnvChanges& env, std::chrono::milliseconds deadline);

// Runs the tool through the bounded runner (standard input null, standard output captured up to
// `cap` bytes, standard error discarded); returns what it printed, whatever its exit status.
std::expected<std::string, Failure> capture(std::string_view program, const std::vector<std::string>& args,
                                            const EnvChanges& env, uint64_t timeout_seconds, uint64_t cap);

}  // namespace accounts::tools
