/*
 * Adds and removes saved accounts, keeping two places in step: the entries in the store and the
 * login items in the Keychain. Both operations take the store lock before they load the store, so
 * what they change is current. add writes the login before its entry, and remove drops the entry
 * before it deletes the login, so that a failure midway doesn't leave an entry without a login. If
 * a deletion fails, remove writes the items and the store back from copies taken beforehand.
 */
#include "core/accounts/manage.h"

#include <fmt/format.h>

#include "core/accounts/codex.h"
#include "core/accounts/cursor.h"
#include "core/accounts/identity.h"
#include "core/accounts/keychain.h"
#include "core/accounts/live.h"
#include "core/accounts/owner.h"
#include "core/jsonio.h"
#include "core/paths.h"

namespace accounts::manage {

namespace {

// Edits the loaded meta in memory; the caller must save it. The selection is cleared only if it
// names this alias, so it can't point at an erased entry.
void drop_alias(store::Meta& meta, Agent provider, std::string_view alias) {
  std::erase_if(meta.accounts,
                [&](const store::Entry& e) { return e.provider == provider && e.alias == alias; });
  if (auto it = meta.active.find(provider); it != meta.active.end() && it->second == alias) meta.active.erase(it);
}

std::expected<std::optional<jsonio::Json>, Error> read_item(const std::string& service, Agent provider,
                                                            std::string_view alias) {
  auto item = keychain::read_json(service, secret_account(provider, alias));
  if (!item) return std::unexpected(item.error());
  return std::move(*item);
}

// Deletes the login item and ".prev" item of an alias that has no entry; whether there were any.
std::expected<bool, Error> remove_orphans(Agent provider, std::string_view alias) {
  if (!valid_alias(alias)) return false;
  auto service = accounts::service();
  if (!service) return std::unexpected(service.error());
  bool found = false;
  for (const std::string& name : {std::string(alias), std::string(alias) + ".prev"}) {
    // The read shows whether an item existed, as delete_secret also succeeds when there is none.
    // If the second name fails, the first may already be gone; a later call finds the rest.
    auto item = read_item(*service, provider, name);
    if (!item) return std::unexpected(item.error());
    if (!*item) continue;
    found = true;
    if (auto deleted = delete_secret(provider, name); !deleted) return std::unexpected(deleted.error());
  }
  return found;
}

}  // namespace

std::expected<void, Error> add(Agent provider, std::string_view alias) {
  if (provider == Agent::claude) return std::unexpected(err("Set up Claude with a native profile in Accounts"));
  if (provider == Agent::cursor && !cursor_approved())
    return std::unexpected(err("Cursor's Keychain login isn't approved for Quillmore"));
  if (!valid_alias(alias)) return std::unexpected(err("Invalid account name"));
  auto lock = store::lock();
  if (!lock) return std::unexpected(lock.error());
  auto meta = store::load();
  if (!meta) return std::unexpected(meta.error());
  auto name = to_string(provider);
  if (meta->find(provider, alias) != nullptr)
    return std::unexpected(err(fmt::format("{}:{} already exists", name, alias)));

  jsonio::Json live;
  std::optional<std::string> identity;
  if (provider == Agent::codex) {
    auto value = codex::read_live();
    if (!value) return std::unexpected(value.error());
    auto id = codex::account_id(*value);
    if (!id) return std::unexpected(id.error());
    // Codex logins are matched by account id, so an account saved as "work" can't be added again
    // as "home", even if its tokens have changed since.
    for (const auto& entry : meta->of(Agent::codex)) {
      if (entry.identity == *id)
        return std::unexpected(err(fmt::format("This Codex login is already saved as {}", entry.alias)));
    }
    live = std::move(*value);
    identity = std::move(*id);
  } else {
    auto value = cursor::read_live();
    if (!value) return std::unexpected(value.error());
    auto matches = cursor_matches(meta->accounts, *value);
    if (!matches) return std::unexpected(matches.error());
    if (!matches->empty())
      return std::unexpected(err(fmt::format("This Cursor login is already saved as {}", matches->front().alias)));
    identity = cursor::identity(*value);
    live = std::move(*value);
  }

  // The first lasting change. If this write fails, the store is still untouched; the reverse order
  // could leave an entry with no login.
  if (auto saved = save_secret(provider, alias, live); !saved) return std::unexpected(saved.error());
  store::Entry entry;
  entry.provider = provider;
  entry.alias = std::string(alias);
  entry.added_at = now();
  entry.source = "add";
  entry.identity = identity;
  // The login's e-mail stays on the saved row, as the unsaved row showed it.
  if (auto state = live::login(provider, paths::home());
      state.state == live::Login::signed_in && state.label != "Signed in")
    entry.email = state.label;
  meta->put(std::move(entry));
  meta->active[provider] = std::string(alias);
  if (auto saved = store::save(*meta); !saved) return std::unexpected(saved.error());

  // The account is already saved here, so a missing fingerprint or a failed append doesn't turn
  // the result into an error.
  if (auto fingerprint = identity::live(provider, paths::home())) {
    (void)identity::append(identity::observed(provider, *fingerprint, std::string(alias)));
  }
  return {};
}

std::expected<void, Error> remove(Agent provider, std::string_view alias, bool force) {
  return remove(provider, alias, force, [](const store::Meta& meta) { return store::save(meta); });
}

std::expected<void, Error> remove(Agent provider, std::string_view alias, bool force, const SaveStore& save) {
  if (provider == Agent::cursor && !cursor_approved())
    return std::unexpected(err("Cursor's Keychain login isn't approved for Quillmore"));
  if (!valid_alias(alias)) return std::unexpected(err("Invalid account name"));
  auto lock = store::lock();
  if (!lock) return std::unexpected(lock.error());
  auto meta = store::load();
  if (!meta) return std::unexpected(meta.error());
  auto name = to_string(provider);
  // entry points into meta's list, so it must not be used once drop_alias has erased from that
  // list.
  const store::Entry* entry = meta->find(provider, alias);
  if (entry == nullptr) {
    // A removal cut short after its store save leaves the login items behind without an entry;
    // removing the alias again deletes them.
    if (provider != Agent::claude) {
      // True means leftovers were deleted, which counts as a successful removal; with none found,
      // the alias is reported as unknown.
      if (auto cleaned = remove_orphans(provider, alias); !cleaned) return std::unexpected(cleaned.error());
      else if (*cleaned) return {};
    }
    return std::unexpected(err(fmt::format("Unknown account {}:{}", name, alias), Error::Kind::not_saved));
  }

  // Native Claude profiles lose just their entry here; no Keychain item is touched. The check goes
  // by the selection recorded in the store, not by the live login.
  if (provider == Agent::claude && (entry->source == "native" || entry->source == "native_pending")) {
    if (!force) {
      auto it = meta->active.find(Agent::claude);
      if (it != meta->active.end() && it->second == alias)
        return std::unexpected(err("This Claude profile is selected; select another before removing it"));
    }
    drop_alias(*meta, provider, alias);
    return save(*meta);
  }

  // Without force, a failure to find the live owner stops the removal; with force the owner isn't
  // looked up.
  if (!force) {
    auto owner = live_owner(provider, meta->accounts);
    if (!owner) return std::unexpected(owner.error());
    if (*owner == alias)
      return std::unexpected(err(fmt::format("{}:{} is the live login; pass --force to remove it anyway", name, alias)));
  }
  const std::string previous_name = std::string(alias) + ".prev";
  auto service = accounts::service();
  if (!service) return std::unexpected(service.error());
  // Both items are read before the first change, so a locked Keychain ends the removal with
  // nothing altered. A rollback writes these same values back.
  auto saved_item = read_item(*service, provider, alias);
  if (!saved_item) return std::unexpected(saved_item.error());
  auto previous_item = read_item(*service, provider, previous_name);
  if (!previous_item) return std::unexpected(previous_item.error());
  const store::Meta original = *meta;
  const std::string snapshot = store::compact(original);

  // The store is saved before the items are deleted: a crash in between leaves at most login
  // items without an entry (cleaned by the next removal), never an entry whose login is gone.
  auto put_store_back = [&]() {
    // True when the store on disk is, or has been made, the same as before. Comparing first avoids
    // a needless save if a failed one left the file unchanged.
    auto on_disk = store::load();
    if (!on_disk) return false;
    return store::compact(*on_disk) == snapshot || save(original).has_value();
  };
  drop_alias(*meta, provider, alias);
  // A failed save may still have changed the file, so its own error is returned only when the old
  // content is confirmed or saved again.
  if (auto saved = save(*meta); !saved) {
    if (put_store_back()) return std::unexpected(saved.error());
    return std::unexpected(err("Account removal incomplete: metadata or saved login could not be restored"));
  }

  auto deleted = delete_secret(provider, alias);
  // The ".prev" item is deleted only if the first deletion worked. Either failure leads to the
  // same rollback, which rewrites each item that existed.
  if (deleted) deleted = delete_secret(provider, previous_name);
  if (deleted) return {};
  // Both restores run before either result is judged, so a failed login restore doesn't keep the
  // store from being put back.
  bool secrets_restored = restore_secrets(provider, alias, previous_name, *saved_item, *previous_item).has_value();
  bool store_restored = put_store_back();
  if (!secrets_restored) return std::unexpected(err("Account removal incomplete: saved login could not be restored"));
  if (!store_restored)
    return std::unexpected(err("Account removal incomplete: metadata or saved login could not be restored"));
  return std::unexpected(deleted.error());
}

std::expected<void, Error> restore_secrets(Agent provider, std::string_view alias, std::string_view previous_name,
                                           const std::optional<jsonio::Json>& saved,
                                           const std::optional<jsonio::Json>& previous) {
  std::expected<void, Error> first{};
  std::expected<void, Error> second{};
  if (saved) first = save_secret(provider, alias, *saved);
  if (previous) second = save_secret(provider, previous_name, *previous);
  // Both writes have been tried by now, so one failure doesn't cost the other item; the alias's
  // own error is reported first.
  if (!first) return first;
  return second;
}

}  // namespace accounts::manage
