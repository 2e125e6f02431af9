// One saved or live agent account as listed to users.
#pragma once
#include <optional>
#include <string>

#include "core/accounts/store.h"

namespace accounts {

// Members in JSON key order; tier, acct and email are left out of the JSON form when none.
struct Account {
  Agent provider = Agent::claude;
  std::string alias;
  bool active = false;      // this alias owns the live login (a live row: the agent is signed in)
  bool switchable = false;  // a saved alias (true) or the agent's live login (false)
  std::optional<std::string> tier;
  std::optional<std::string> acct;
  bool native = false;  // a committed native Claude profile
  std::optional<std::string> email;
  bool operator==(const Account&) const = default;
};

}  // namespace accounts
