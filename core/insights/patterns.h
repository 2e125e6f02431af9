// Work patterns: one row per agent session of the report range with its prompts, active time
// and tool use (the raw, mergeable form that machines exchange), and the summary over a raw set
// (days with active stretches, hours, weekdays, hyperfocus days, waves, streak, projects).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/insights/scan.h"
#include "core/usage/usage.h"

namespace insights::patterns {

inline constexpr std::int64_t PAUSE_CAP_MS = 2700000;  // 45 minutes

struct Input {
  std::string_view provider;
  std::string_view id;
  const scan::Behaviour* behaviour = nullptr;
};

struct SessionPattern {
  std::string provider;
  std::string id;
  std::string project;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  double active_hours = 0;
  std::uint64_t prompts = 0;
  std::uint32_t interrupts = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t edits = 0;
  std::uint64_t files_touched = 0;
  bool operator==(const SessionPattern&) const = default;
};

struct RawSession {
  SessionPattern row;
  std::vector<std::int64_t> prompt_ms;
  bool operator==(const RawSession&) const = default;
};

struct PatternsRaw {
  std::uint64_t excluded_sessions = 0;
  std::uint64_t files_touched = 0;
  std::vector<RawSession> sessions;

  // Adds another machine's set: counts summed (stopping at the largest count instead of
  // wrapping), sessions this set lacks appended.
  void merge(PatternsRaw other);
  bool operator==(const PatternsRaw&) const = default;
};

PatternsRaw collect(const std::vector<Input>& inputs, std::int64_t since_ms, std::int64_t until_ms);

struct DayPattern {
  std::string date;
  double active_hours = 0;
  std::uint64_t stretches = 0, prompts = 0, sessions = 0, projects = 0, switches = 0;
  std::int64_t first_ms = 0, last_ms = 0;
  bool operator==(const DayPattern&) const = default;
};

struct Wave {
  std::string start, end;
  std::uint64_t days = 0;
  double active_hours = 0;
  std::uint64_t prompts = 0;
  bool operator==(const Wave&) const = default;
};

struct Project {
  std::string project;
  std::uint64_t sessions = 0, active_days = 0;
  double hours = 0;
  std::string first_day, last_day;
  std::int64_t days_since_last = 0;
  bool dormant = false;
  bool operator==(const Project&) const = default;
};

struct Patterns {
  std::uint64_t sessions = 0, excluded_sessions = 0, active_days = 0;
  double active_hours = 0;
  std::uint64_t prompts = 0;
  std::uint32_t interrupts = 0, tool_calls = 0, tool_errors = 0, edits = 0;
  std::uint64_t files_touched = 0;
  double switches_per_day = 0;
  std::vector<std::string> hyperfocus_days;
  std::vector<Wave> waves;
  std::uint64_t longest_streak = 0;
  std::vector<std::uint64_t> hours;     // 24 when finalized; empty in the empty value
  std::vector<std::uint64_t> weekdays;  // 7
  std::vector<DayPattern> days;
  std::vector<Project> projects;
  std::vector<SessionPattern> session_rows;
  bool operator==(const Patterns&) const = default;
};

// The summary of a raw set, in the zone, `today` being the current day there. Its counts of
// prompts, interrupts, tool calls, tool errors and edits stop at the largest count instead of
// wrapping.
Patterns finalize(const PatternsRaw& raw, const usage::Zone& zone, const usage::Day& today);

}  // namespace insights::patterns
