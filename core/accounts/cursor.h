// Cursor's live login: two login items, "cursor-access-token" and "cursor-refresh-token" (account
// "cursor-user"), seen together as the object {"access", "refresh"}.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/error.h"
#include "core/jsonio_fwd.h"

namespace accounts::cursor {

// {"access": ..., "refresh": ...}. "Cursor login unavailable; run cursor-agent login" when an
// item is missing, "Cursor login unreadable" when one is not UTF-8; Keychain texts pass through.
std::expected<jsonio::Json, Error> read_live();

// Writes both tokens as the live login. Both are checked before either is written ("Saved
// Cursor login is incomplete"), and both previous tokens are read first. When a write fails,
// every item it touched is put back, the last first, so the previous login stays whole and the
// error is that of the write; an item another program rewrote meanwhile is left as it is
// ("Account switch incomplete: live login changed; ..."). Only when putting an item back fails
// too is the login left half written, and the error says which token failed and why; the next
// switch finds such a login and puts the previous one back first.
std::expected<void, Error> write_live(const jsonio::Json& value);

// As `write_live`, and gives back the login the write replaced, as read just before writing:
// Cursor may have refreshed its tokens since the caller last read them. nullopt when an item was
// missing or not UTF-8.
std::expected<std::optional<jsonio::Json>, Error> replace_live(const jsonio::Json& value);

// The "sub" claim of the access token (itself, or the "accessToken" of a JSON object text).
// Nothing is verified. None when there is no such claim.
std::optional<std::string> identity(const jsonio::Json& value);

// Base64 in either alphabet, "=" padding optional; none for a character outside both.
std::optional<std::string> base64url(std::string_view text);

}  // namespace accounts::cursor
