// Saving the live login under a new alias, and forgetting a saved alias.
//
// A saved account lives in three places that must agree: its login item(s), its entry (and the
// provider's active alias) in accounts.json, and the identity log. Both operations hold
// accounts.lock throughout; removal puts back what it deleted when a later step fails.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/error.h"
#include "core/accounts/store.h"
#include "core/jsonio_fwd.h"

namespace accounts::manage {

// Saves the live Codex or Cursor login under `alias` and marks it active. Claude accounts come
// from native profiles: "Set up Claude with a native profile in Accounts".
std::expected<void, Error> add(Agent provider, std::string_view alias);

// The store writer removal uses; tests swap it to make the final save fail.
using SaveStore = std::function<std::expected<void, Error>(const store::Meta&)>;

// Forgets `alias`: its login item and ".prev" item, its entry and its active mark. Without
// `force`, the alias that owns the live login (or Claude's selected native profile) is refused.
// A native Claude profile entry touches accounts.json only; its folder stays on disk.
std::expected<void, Error> remove(Agent provider, std::string_view alias, bool force);
std::expected<void, Error> remove(Agent provider, std::string_view alias, bool force, const SaveStore& save);

// Writes back the saved and ".prev" items read before a removal (each when present).
std::expected<void, Error> restore_secrets(Agent provider, std::string_view alias, std::string_view previous_name,
                                           const std::optional<jsonio::Json>& saved,
                                           const std::optional<jsonio::Json>& previous);

}  // namespace accounts::manage
