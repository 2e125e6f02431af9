// The JSON form of `accounts::Account`, printed by `account list --json` and read back from
// paired machines, described once below (see jsonio/record.h). Includes jsonio.h: include it
// from .cpp files.
#pragma once
#include <expected>
#include <string>

#include "core/accounts/account.h"
#include "core/jsonio.h"
#include "core/jsonio/record.h"

namespace accounts {

// A provider is its name ("claude", "codex", "cursor").
jsonio::Json json_write(const Agent& provider);
jsonio::record::Status read_json(const jsonio::Json& j, Agent& provider, const jsonio::record::Where& at);

// Provider, alias, active and switchable are required; native is false when missing; tier, acct
// and email are none when missing or null, and left out when none; other keys are ignored.
inline auto json_binding(std::type_identity<Account>) {
  using namespace jsonio::record;
  return binding<Account>("an account row", by_key,
      member("provider", &Account::provider),
      member("alias", &Account::alias),
      member("active", &Account::active),
      member("switchable", &Account::switchable),
      member("tier", &Account::tier, optional | omitted_when_empty),
      member("acct", &Account::acct, optional | omitted_when_empty),
      member("native", &Account::native, may_be_absent),
      member("email", &Account::email, optional | omitted_when_empty));
}

jsonio::Json to_json(const Account& account);

std::expected<Account, std::string> account_from_json(const jsonio::Json& value);

}  // namespace accounts
