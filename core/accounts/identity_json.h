// The JSON-reading half of the fingerprint rules: identity keys taken from the agents' own login
// documents. Includes jsonio.h: include it from .cpp files.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "jsonio.h"

namespace accounts::identity {

// The text at a JSON pointer: a non-empty string as it is, a non-negative integer as its decimal
// digits; anything else (missing, empty, negative, fractional, other types) gives none.
std::optional<std::string> text(const jsonio::Json& value, std::string_view pointer);

// The identity key of a Codex auth.json: "<account id>:<ChatGPT user id>", the user id taken
// from the id token's claims (empty when they hold none). None without an account id or an id
// token string.
std::optional<std::string> codex_key(const jsonio::Json& auth);

// The fingerprint of a Codex auth.json, none when it has no identity key.
std::optional<std::string> codex_auth_acct(const jsonio::Json& auth);

}  // namespace accounts::identity
