// The JSON form of `accounts::Account`, printed by `account list --json` and read back from
// paired machines. Includes jsonio.h: include it from .cpp files.
#pragma once
#include <expected>
#include <string>

#include "accounts/account.h"
#include "jsonio.h"

namespace accounts {

jsonio::Json to_json(const Account& account);

// Reads the form back: provider, alias, active and switchable are required; native is false when
// missing; tier, acct and email are none when missing or null; other keys are ignored.
std::expected<Account, std::string> account_from_json(const jsonio::Json& value);

}  // namespace accounts
