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
// Cursor login is incomplete"); when the refresh token cannot be written the previous access
// token is put back, so a failure never leaves half a login live.
std::expected<void, Error> write_live(const jsonio::Json& value);

// The "sub" claim of the access token (itself, or the "accessToken" of a JSON object text).
// Nothing is verified. None when there is no such claim.
std::optional<std::string> identity(const jsonio::Json& value);

// Base64 in either alphabet, "=" padding optional; none for a character outside both.
std::optional<std::string> base64url(std::string_view text);

}  // namespace accounts::cursor
