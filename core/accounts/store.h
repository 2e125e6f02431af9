// The saved-account store and the vocabulary shared by every accounts module.
//
// Saved logins keep their secrets in the Keychain (accounts/keychain.h); everything else about
// them lives in accounts.json in the data directory: which aliases exist, when and how each was
// saved, whose account it is, its plan, its native Claude profile generations and which alias is
// live per provider. accounts.lock beside it serialises every writer, across threads and
// processes.
//
// Every change follows one order: `lock`, `load`, change the record in memory, `save`, then let
// the lock go. Readers that only look call `load` without the lock: the file is replaced
// atomically, so they always see a complete old or new version.
#pragma once
#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "core/accounts/error.h"
#include "core/agents/agent.h"
#include "core/fsutil/fd.h"
#include "core/fsutil/lock.h"

namespace accounts {

// The agents that can have saved accounts (`agents::Descriptor::saved_logins`), in their sort order;
// each has the value of its `agents::Id`.
enum class Agent : std::underlying_type_t<agents::Id> {
  claude = agents::index(agents::Id::claude),
  codex = agents::index(agents::Id::codex),
  cursor = agents::index(agents::Id::cursor),
};

constexpr agents::Id agent_of(Agent provider) { return static_cast<agents::Id>(provider); }

inline constexpr std::array<Agent, 3> saved_agents = {Agent::claude, Agent::codex, Agent::cursor};

// The agent's wire name, "claude", "codex" or "cursor": the form in files, on the command line
// and in messages.
std::string_view to_string(Agent provider);

// The agent named exactly (case-sensitively) by `text`, else "Unknown provider".
std::expected<Agent, Error> agent_from_str(std::string_view text);

std::ostream& operator<<(std::ostream& out, Agent provider);

// The alias rule: an ASCII letter or digit, then ASCII letters, digits, "-" and "_". Aliases name
// Keychain items, folders and store entries, so callers check them before any use.
bool valid_alias(std::string_view text);

// The current time as `added_at` records it (see `time_text`).
std::string now();

// RFC 3339 in UTC: "2026-03-05T08:04:09Z", with a fraction only when the sub-second part is not
// zero, written with as few digits as show it exactly ("2026-03-05T08:04:09.25Z").
std::string time_text(std::chrono::system_clock::time_point time);

}  // namespace accounts

namespace accounts::store {

// One saved account; members in the order of their keys in accounts.json.
struct Entry {
  Agent provider = Agent::claude;
  std::string alias = {};
  std::string added_at = {};  // `accounts::now` when it was saved
  // "add" or "observed" (adding a login), "import", "native_pending" or "native" (native Claude
  // profiles).
  std::string source = {};
  // Whose login it is, when known: the provider's account id (Codex, Cursor) or the account
  // fingerprint (native Claude profiles). Written as null when none.
  std::optional<std::string> identity = std::nullopt;
  std::optional<std::string> tier = std::nullopt;  // plan label
  std::optional<std::string> native_generation = std::nullopt;
  std::optional<std::string> pending_generation = std::nullopt;
  std::optional<std::string> email = std::nullopt;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The whole content of accounts.json.
struct Meta {
  std::vector<Entry> accounts;
  // Per provider, the alias whose login is live as far as the system knows.
  std::map<Agent, std::string> active;

  // Replaces every entry of the same provider and (byte-equal) alias with `entry`, then sorts the
  // list stably by provider, then by alias as bytes.
  void put(Entry entry);

  // The first entry with that provider and alias, or null. The pointer is valid until the list
  // changes.
  const Entry* find(Agent provider, std::string_view alias) const;
  Entry* find(Agent provider, std::string_view alias);

  // The entries of one provider, in list order.
  std::vector<Entry> of(Agent provider) const;

  friend bool operator==(const Meta&, const Meta&) = default;
};

// The data directory's accounts.json.
std::filesystem::path file();

// Creates the data directory and its missing parents (new folders 0700) and sets the data
// directory itself to 0700. Error: "Quillmore data dir unavailable".
std::expected<void, Error> ensure_dir();

// The store as it is on disk; an empty one, creating nothing, when the file does not exist.
// A file that cannot be read or is not exactly the expected form (a repeated key, a missing or
// mistyped member, an unknown provider) is "accounts.json is unreadable" and stays untouched;
// anything but a regular file in its place (a FIFO, a device) or one past the size limit is
// refused at once as "{path}: {reason}" (fsutil::describe).
std::expected<Meta, Error> load();

// The text of accounts.json read as `load` reads it: "accounts.json is unreadable" unless it is
// exactly the expected form.
std::expected<Meta, Error> parse(std::string_view text);

// Replaces accounts.json atomically (mode 0600) with the pretty form and a final line feed,
// creating the data directory first. Errors: that of `ensure_dir`, "accounts.json write failed"
// (the old file then remains, complete).
std::expected<void, Error> save(const Meta& meta);

// The same JSON without any white space and without a final line feed: the in-memory form used
// to compare states before and after a change. Never written to disk.
std::string compact(const Meta& meta);

// Takes accounts.lock in the data directory (creating the folder as `ensure_dir` does), trying
// every 50 ms for 3 s. Errors: that of `ensure_dir`, "Account is busy; retry shortly" while
// another writer holds it, "Account lock unavailable" for any other failure.
std::expected<fsutil::FileLock, Error> lock();

// One attempt at `folder`/accounts.lock: the held lock, or nullopt when it is busy or cannot be
// taken. Never waits and creates no folder; for callers that must not block.
std::optional<fsutil::FileLock> try_lock(const std::filesystem::path& folder);

// Opens `folder`/accounts.lock for appending (created 0600 when missing, never truncated),
// close-on-exec.
std::expected<fsutil::Fd, std::error_code> open_lock(const std::filesystem::path& folder);

}  // namespace accounts::store
