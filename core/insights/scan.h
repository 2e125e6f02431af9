// Per-file folds of the agents' line logs: what one Claude Code transcript or one Codex session
// log contributes to an insights report (its usage in compact form and how the session went),
// the scanners that produce them in one pass, and the rebuilding of priced usage entries from a
// Claude fold. Folds round-trip unchanged through their JSON form (scan_json.h), which is what
// the fold cache stores.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/usage/codex/parse.h"
#include "core/usage/entry.h"

namespace usage::paths {
struct Transcript;
}

namespace insights::scan {

// What one timed event did.
struct Activity {
  std::int64_t ts = 0;
  std::uint32_t interrupts = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t edits = 0;
  std::vector<std::uint64_t> files;  // text hash of each edited path, one per edit naming one

  bool empty() const { return interrupts == 0 && tool_calls == 0 && tool_errors == 0 && edits == 0 && files.empty(); }
  bool operator==(const Activity&) const = default;
};

// How one session went.
struct Behaviour {
  std::optional<std::string> cwd;
  bool child = false;                 // run on behalf of another session
  std::vector<std::int64_t> prompts;  // times of the real prompts, in the order found
  std::optional<std::int64_t> last_ms;
  std::vector<Activity> activity;
  // The latest time of a prompt or an event; none when there is none.
  std::optional<std::int64_t> latest() const;
  bool operator==(const Behaviour&) const = default;
};

// One Claude usage line, written as an array of 8 by position.
struct Rec {
  std::int64_t ts = 0;
  std::optional<std::uint32_t> model;  // index into ClaudeFold::models
  // input, output, cache creation (total), cache read, 5-minute and 1-hour cache creation
  std::array<std::uint64_t, 6> tokens{};
  std::uint8_t flags = 0;
  std::optional<double> cost;
  std::optional<std::uint64_t> message_hash;
  std::optional<std::uint64_t> request_hash;
  std::uint64_t session_hash = 0;
  bool operator==(const Rec&) const = default;
};
inline constexpr std::uint8_t SPLIT = 1, SIDECHAIN = 2, FAST = 4, STANDARD = 8;

// The pricing context of a report.
struct Pricing {
  usage::Zone zone;
  const usage::pricing::PricingMap* prices = nullptr;
  usage::cost::Mode mode = usage::cost::Mode::Auto;
};

struct ClaudeFold {
  std::vector<std::string> models;  // distinct model names, first seen first
  std::vector<Rec> usage;
  Behaviour beh;

  // The priced usage entries, one per record, dated in the zone and priced by the mode.
  // Their id views point into the result's own text.
  usage::entry::Entries entries(const usage::paths::Transcript& transcript, const Pricing& pricing) const;
  // The latest time of a usage record, a prompt or an event; none when there is none.
  std::optional<std::int64_t> latest() const;
  // The earliest such time; none when there is none.
  std::optional<std::int64_t> earliest() const;
  bool operator==(const ClaudeFold&) const = default;
};

struct CodexFold {
  usage::codex::parse::Parsed parsed;
  Behaviour beh;
  // The latest time of a usage event, a prompt or an event; none when there is none.
  std::optional<std::int64_t> latest() const;
  bool operator==(const CodexFold&) const = default;
};

// Reads one transcript; an unreadable file gives the empty fold. Never fails. `complete`, when
// given, tells whether the file was read whole.
ClaudeFold claude(const std::filesystem::path& path, const std::string& session, bool* complete = nullptr);

// Reads one rollout; a file that cannot be opened gives the empty fold. Never fails. `complete`,
// when given, tells whether the file could be opened.
CodexFold codex(const std::filesystem::path& path, bool* complete = nullptr);

// Whether one component of the path is exactly "subagents", where Claude Code keeps the
// transcripts of sub-agents.
bool has_subagents_component(const std::filesystem::path& path);

}  // namespace insights::scan
