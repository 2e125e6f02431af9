// The JSON-reading half of the fingerprint rules: identity keys taken from the agents' own login
// documents; and the JSON form of an identity log line. Includes jsonio.h: include it from .cpp
// files.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/account_json.h"
#include "core/accounts/identity.h"
#include "core/jsonio.h"
#include "core/jsonio/record.h"

namespace accounts::identity {

// One line of the identity log: acct is written as null when none; alias, from_alias, by and via
// are left out when none. Reading needs at_ms (an integer), provider and source.
inline auto json_binding(std::type_identity<Line>) {
  using namespace jsonio::record;
  return binding<Line>("an identity line", by_key,
      member("at_ms", &Line::at_ms),
      member("provider", &Line::provider),
      member("acct", &Line::acct, optional),
      member("alias", &Line::alias, optional | omitted_when_empty),
      member("source", &Line::source),
      member("from_alias", &Line::from_alias, optional | omitted_when_empty),
      member("by", &Line::by, optional | omitted_when_empty),
      member("via", &Line::via, optional | omitted_when_empty));
}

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
