// The coding agents the system works with, and the plain facts about each that every area reads.
//
// Each agent is described once, in a header of its own beside this one (claude.h, codex.h,
// cursor.h, antigravity.h); `agents/table.h` lists them in the order of `Id`. An area that gives
// every agent a part of its own (a quota rule, a file format) keeps those parts in an array of
// `For` entries, one per agent in the order of `Id`, and checks it with `in_order` when it
// compiles, so that a new agent fails the build wherever it still lacks a part.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace agents {

// The agents, in their report order (the accounts store, the quota report).
enum class Id : std::uint8_t { claude, codex, cursor, antigravity };

inline constexpr std::size_t count = 4;

constexpr std::size_t index(Id id) { return static_cast<std::size_t>(id); }

// One event of the agent's hooks that the multiplexer listens to, and the pane state it reports.
struct HookEvent {
  std::string_view name;
  std::string_view state;  // "working", "blocked" or "done"
};

// The multiplexer's hook in the agent's own configuration.
struct Hook {
  std::string_view file;              // below the home folder; empty when the agent has no hook
  std::span<const HookEvent> events;  // in the order they are written
  // The event the agent holds a prompt at until the hook answers; empty when it waits on none.
  std::string_view verdict_event = {};
};

// How the quota run asks about the agent's accounts.
struct Quota {
  std::int64_t fresh_active_secs = 120;  // how long a reading of a live login stays fresh
  std::int64_t fresh_saved_secs = 120;   // the same for a saved login that is not live
  // A saved login that is not live is asked on a lane of its own (it runs its own helper in a
  // private home); otherwise all the agent's accounts share one lane.
  bool lane_per_saved_login = false;
  // The reading names the account (its e-mail), and a row keeps the name it learnt.
  bool names_itself = false;
};

// One agent: its id and the facts each area reads about it.
struct Descriptor {
  Id id;
  // Its name in stored files, JSON, the command line, messages and the front end.
  std::string_view wire;
  // Logins can be saved, listed and switched in the accounts store.
  bool saved_logins = false;
  // Its session logs are read into usage reports.
  bool usage_reader = false;
  // Its usage items belong to sessions: in insights they count in the heatmap, the session rows
  // and the projects as well as in the totals and the buckets.
  bool sessions = true;
  Quota quota = {};
  // The multiplexer's built-in detection manifest (TOML) for the agent's panes; empty for none.
  std::string_view detection = {};
  Hook hook = {};
};

// One area's part for one agent.
template <class Part>
struct For {
  Id id;
  Part part;
};

// True when `parts` holds exactly one entry per agent, in the order of `Id`.
template <class Part, std::size_t N>
consteval bool in_order(const std::array<For<Part>, N>& parts) {
  if (N != count) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (index(parts[i].id) != i) return false;
  return true;
}

}  // namespace agents
