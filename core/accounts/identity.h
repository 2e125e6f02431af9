// Account fingerprints and the identity log.
//
// A fingerprint (`acct`) names the account behind a login without showing its raw ids:
// "a1:" and the first 8 bytes of SHA-256 over "quillmore-acct-v1:<provider>:<identity key>",
// as 16 lower-case hex digits. The identity log, identity-log.jsonl in the data directory, is an
// append-only record of which fingerprint was seen under which alias, written by adding,
// switching and listing; it is never rewritten.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/accounts/account.h"
#include "core/accounts/store.h"

namespace accounts::identity {

// The fingerprint of an identity key. Never fails.
std::string acct(Agent provider, std::string_view key);
// The same for a provider given by name, for providers without saved logins ("antigravity").
std::string acct(std::string_view provider, std::string_view key);

// The fingerprint of the live login of `provider` as the agent's own files under `home` record
// it: Claude's .claude.json "oauthAccount" ids, Codex's .codex/auth.json, Cursor's
// .cursor/cli-config.json "authInfo.userId". None when the file or the ids are missing.
std::optional<std::string> live(Agent provider, const std::filesystem::path& home);

// One line of the identity log. Keys in the file follow the member order; "acct" is always
// written (null when absent), the optional texts only when present.
struct Line {
  int64_t at_ms = 0;
  Agent provider = Agent::claude;
  std::optional<std::string> acct;
  std::optional<std::string> alias;
  std::string source;
  std::optional<std::string> from_alias;
  std::optional<std::string> by;
  std::optional<std::string> via;
  bool operator==(const Line&) const = default;
};

// The current time in milliseconds since the Unix epoch.
int64_t now_ms();

// An "observed" line stamped now: a live login's fingerprint seen under `alias` (none when the
// observation names no saved alias).
Line observed(Agent provider, std::string acct, std::optional<std::string> alias);

// Appends one line (compact JSON and a line feed), creating the data directory (0700) and the
// log (0600) when missing. The line is wholly in the log or, on failure, not at all: a failed
// append leaves the log as it was (fsutil::append_line). Callers ignore its error.
std::expected<void, std::string> append(const Line& line);

// One line of the log (without its line feed), or none when it is not a well-formed record.
std::optional<Line> parse_line(std::string_view text);

// Every well-formed line of the log in file order; malformed lines are skipped and a missing or
// unreadable log gives an empty list. Cached per process by the log's file stamp.
std::vector<Line> read_log();

// (provider, alias) -> the fingerprint of the last line that names both.
using Known = std::map<std::pair<Agent, std::string>, std::string>;
Known known(const std::vector<Line>& lines);

// The fingerprint `known` holds for (provider, alias), if any.
std::optional<std::string> known_acct(const Known& known, Agent provider, std::string_view alias);

// Attaches fingerprints to listed rows, corrects which saved row is live when the log says the
// live login belongs to another alias, adds a row for a live login no saved alias holds, and
// records the observation in the log. `active_verified`: the rows' active marks of Claude and
// Cursor were just established from the live credentials.
void annotate(std::vector<Account>& rows, const std::filesystem::path& home, bool active_verified);

}  // namespace accounts::identity

namespace accounts {

// The fingerprint of the saved Codex login under `alias`, when its saved copy is the account its
// entry records. None on any failure.
std::optional<std::string> saved_codex_acct(std::string_view alias);

}  // namespace accounts
