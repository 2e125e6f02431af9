/*
 * Turns the recorded logins into the account list a quota run works from, dropping those neither
 * active nor switchable, and adds one fixed Antigravity entry when it is installed. The cached
 * rows and a single clock reading decide whether a saved Codex login's fingerprint is looked up
 * afresh.
 */
#include "core/quota/refs.h"

#include <chrono>

#include "core/accounts/identity.h"
#include "core/accounts/live.h"
#include "core/paths.h"
#include "core/quota/antigravity.h"
#include "core/quota/cache.h"

namespace quota::refs {

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

List current() {
  const auto data_dir = paths::data_dir();
  const auto home = paths::home();
  auto cached = cache::load_cached(data_dir);
  const std::int64_t now = unix_now();

  List out;
  auto recorded = accounts::live::list_recorded();
  // The failure travels as a flag: the loop then sees an empty list, and Antigravity can still be
  // added.
  if (!recorded) out.listed = false;
  for (const accounts::Account& account : recorded ? *recorded : std::vector<accounts::Account>{}) {
    if (!account.active && !account.switchable) continue;
    AccountRef ref;
    ref.provider = std::string(accounts::to_string(account.provider));
    ref.name = account.alias;
    ref.tier = account.tier;
    ref.active = account.active;
    ref.switchable = account.switchable;
    ref.acct = account.acct;
    if (account.provider == accounts::Agent::codex && account.switchable) {
      const Row* row = nullptr;
      if (auto it = cached->accounts.find(key("codex", account.alias)); it != cached->accounts.end())
        row = &it->second;
      // Tested as unforced, so even a forced run reuses the known fingerprint of a fresh row. A
      // lookup that yields nothing leaves the listed one in place.
      if (!row || due(*row, now, fresh_secs("codex", account.active), false)) {
        if (auto saved = accounts::saved_codex_acct(account.alias)) ref.acct = std::move(saved);
      } else if (!ref.acct) {
        ref.acct = row->acct;
      }
    }
    out.accounts.push_back(std::move(ref));
  }
  if (antigravity::installed(home)) {
    AccountRef agy;
    agy.provider = "antigravity";
    // A placeholder: the run puts the email in the row once Antigravity reports one.
    agy.name = "Signed in";
    agy.active = true;
    out.accounts.push_back(std::move(agy));
  }
  return out;
}

}  // namespace quota::refs
