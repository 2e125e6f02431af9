// The account listing: one row per saved alias of Claude, Codex and Cursor, or, for a provider
// without saved aliases, one row for the agent's live login as its own files show it.
// Fingerprints are attached and the observation recorded by `identity::annotate`.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/accounts/account.h"
#include "core/accounts/error.h"
#include "core/accounts/store.h"

namespace accounts::live {

enum class Login { absent, signed_out, signed_in };

// What an agent's own files say about its login under `home`.
struct LoginState {
  Login state = Login::absent;    // absent: the agent is not set up here (no row)
  std::string label;              // signed in: the e-mail address, or "Signed in"
  std::optional<std::string> plan;  // signed in: the plan label (Claude only)
};

LoginState login(Agent provider, const std::filesystem::path& home);

// The listing of the command-line program: the live saved alias of each provider is found by
// comparing the saved logins with the live credentials. Fails only when accounts.json cannot be
// loaded; every other problem lowers what a row shows.
std::expected<std::vector<Account>, Error> list();

// The listing of the desktop application and the quota code: Claude's and Cursor's live aliases
// are the selections recorded in accounts.json; only Codex is compared by credentials.
std::expected<std::vector<Account>, Error> list_recorded();

// The rows that do not depend on accounts.json: each provider's live login (or its "Signed out"
// row), as when nothing is saved. What the desktop still shows while the store is unreadable.
std::vector<Account> live_logins();

}  // namespace accounts::live
