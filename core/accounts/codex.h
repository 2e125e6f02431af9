// Codex's live login: the file ~/.codex/auth.json (HOME only; CODEX_HOME plays no part), its
// account id, and the restart of the Codex background server after the login changed.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/accounts/error.h"
#include "core/jsonio_fwd.h"

namespace accounts::codex {

std::filesystem::path live_path();

// Any JSON value the file holds. "Codex login unavailable" / "Codex login unreadable".
std::expected<jsonio::Json, Error> read_live();

// Replaces the live file (compact JSON and a line feed, mode 0600, atomically), creating its
// folder when missing. "Codex login write failed".
std::expected<void, Error> write_live(const jsonio::Json& value);

// As `write_live`, and gives back the login the write replaced, as the file held it at the
// instant of the replacement: Codex may have rewritten it since it was last read. nullopt when
// there was no file or the file system could not tell. A file that is not JSON is one Codex is
// rewriting in place: it is put back for Codex to finish, nothing is written, and the error is
// "The live Codex login changed during the switch; retry".
std::expected<std::optional<jsonio::Json>, Error> replace_live(const jsonio::Json& value);

// The "tokens.account_id" of a complete ChatGPT login ("auth_mode" "chatgpt" and all four
// tokens non-empty). "Codex ChatGPT login unavailable" otherwise.
std::expected<std::string, Error> account_id(const jsonio::Json& value);

// Runs `codex app-server daemon restart` (at most 60 s) so the background server picks up a new
// login; skipped when VOSSALINE_NO_DAEMON_RESTART is "1". "login switched, but daemon restart
// failed" when it cannot run, times out or fails.
std::expected<void, Error> restart_daemon();

}  // namespace accounts::codex
