// Agent detection: which agent runs in a pane and what it is doing. The agent is the pane's
// foreground program (its terminal's foreground process group leader, read from /proc) matched
// by name against the agent-detection manifests; its state comes from the manifest's screen
// rules, else from whether the pane's screen is still changing.
//
// A manifest is a small TOML document: `id`, `aliases` (more program names), and `[[rules]]`
// tables with `state` ("blocked", "working", "idle" or "done"), `priority` (the highest matching
// rule wins), `region` ("bottom_non_empty_lines(N)" or "whole_recent"), and matchers that must
// all hold: `contains` (every text, ASCII case folded), `regex` (a pattern found in the region),
// `line_regex` (a pattern found in one line of it) and `any` (a list of inline tables of those
// matchers, one of which must hold). Patterns are PCRE2 with UTF-8, and "\uXXXX" escapes.
// Other keys are read and ignored.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mulvo::program::detect {

struct Pattern;  // a compiled pattern, owned through shared_ptr so that manifests copy cheaply

struct Matchers {
  std::vector<std::string> contains;  // lower-cased
  std::vector<std::shared_ptr<const Pattern>> regex, line_regex;
};

struct Rule {
  std::string id, state;
  long long priority = 0;
  size_t bottom_lines = 0;  // 0: the whole screen
  Matchers all;
  std::vector<Matchers> any;
};

struct Manifest {
  std::string id;
  std::vector<std::string> names;  // the id, then the aliases
  std::vector<Rule> rules;
};

// Reads one manifest; the first problem as "line N: reason".
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

// The built-in manifests of the agents that have one (`agents::Descriptor::detection`), then those of `folder` (*.toml, in name
// order; a file that fails to read is skipped, one with a built-in id replaces it).
std::vector<Manifest> load(const std::filesystem::path& folder);

// The state of the highest-priority rule that holds on `screen` (its rows, top to bottom).
std::optional<std::string> screen_state(const Manifest& manifest, std::string_view screen);

// The names the foreground program of the terminal whose session leader is `pid` goes by: its
// command name, the base name of its first argument, and, for an interpreter, of its second.
// Empty when the leader itself is in the foreground or /proc cannot tell.
std::vector<std::string> foreground_names(long pid);

// The first manifest one of whose names is among `names`.
const Manifest* match(const std::vector<Manifest>& manifests, const std::vector<std::string>& names);

// The state of one detected agent from poll to poll: the rule's state when one holds; else
// "working" while the screen changed within the last QUIET, "done" once it settles after work,
// and "idle" otherwise (also at first sight).
class Tracker {
 public:
  static constexpr std::chrono::milliseconds QUIET{1500};
  using Clock = std::chrono::steady_clock;
  std::string update(const std::optional<std::string>& rule_state, std::string_view screen, Clock::time_point now);

 private:
  bool seen_ = false;
  size_t hash_ = 0;
  Clock::time_point changed_{};
  std::string state_ = "idle";
};

}  // namespace mulvo::program::detect
