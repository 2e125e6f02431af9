// One-time import of the logins an earlier companion tool saved under
// ~/.local/share/mulvo-personal/accounts: each Codex login becomes a saved account, each Claude
// login a native Claude profile, and the tool's Cursor consent marker is copied. The source
// folder is only read. One bad profile never stops the others: each is reported as imported or
// skipped with its reason.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts/error.h"
#include "core/accounts/store.h"

namespace accounts::import {

struct Skipped {
  std::string account;  // the profile's label, "codex:<name>" or "claude:<name>"
  std::string reason;
  bool operator==(const Skipped&) const = default;
};

struct Summary {
  std::vector<std::string> imported;
  std::vector<Skipped> skipped;
  bool cursor_approved = false;
};

// With `force`, a saved alias of the same name is overwritten where the account rules allow it.
std::expected<Summary, Error> import(bool force);

// Whether a profile's config.toml turns on a key that switches Claude to another provider or
// token mode (a top-level env, console, api_key, provider, api_key_env or rolling_token that is
// not switched off, or a section of that name).
bool config_banned(std::string_view config_toml);

}  // namespace accounts::import
