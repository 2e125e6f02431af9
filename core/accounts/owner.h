// Which saved alias owns an agent's live login, found by comparing the live login with the saved
// copies (Claude, Cursor) or with the recorded account ids (Codex).
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/accounts/error.h"
#include "core/accounts/store.h"
#include "core/jsonio_fwd.h"

namespace accounts {

// Non-native Claude entries whose saved copy shares the live access token or refresh token.
std::expected<std::vector<store::Entry>, Error> claude_matches(const std::vector<store::Entry>& entries,
                                                               const jsonio::Json& live);

// Non-native Cursor entries whose saved copy shares a live token; when none does, every Cursor
// entry whose identity is the live access token's user id.
std::expected<std::vector<store::Entry>, Error> cursor_matches(const std::vector<store::Entry>& entries,
                                                               const jsonio::Json& live);

// The alias of the only matching entry; none for no match or several.
std::expected<std::optional<std::string>, Error> owner_of(Agent provider, const std::vector<store::Entry>& entries,
                                                          const jsonio::Json& live);

// `owner_of` of the provider's live login. Claude and Cursor without saved entries give none
// without reading the live login; Codex is always read.
std::expected<std::optional<std::string>, Error> live_owner(Agent provider, const std::vector<store::Entry>& entries);

// The alias of the saved account whose login is the provider's live login, for the desktop
// application: Cursor without approval is refused first ("Cursor's Keychain login isn't approved
// for Quillmore"); accounts.json is read without the lock; the live login is always read, so a
// missing one is its error, never none.
std::expected<std::optional<std::string>, Error> live_saved_as(Agent provider);

// Whether the user has approved Quillmore's access to Cursor's login items (the marker file
// "cursor-keychain-approved" in the earlier tool's folder or in the data directory).
bool cursor_approved();

}  // namespace accounts
