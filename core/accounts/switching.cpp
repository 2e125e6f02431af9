/*
 * Makes a saved account the live one while keeping the latest tokens of the account being left.
 * `switch_as` checks its input, takes the store lock and picks the step: for Claude only the
 * active mark moves, for Codex and Cursor the live login is replaced. Those two first save the
 * live login under its owner, then `finish_switch` checks that it has not changed, writes the new
 * login through `write_guarded` and records the mark, calling `rollback` when that fails. Live
 * logins and store saves go through `Io`, while store loads and saved secrets are reached
 * directly. The order matters: each write to a live login follows a saved copy or a comparison.
 */
#include "core/accounts/switching.h"

#include <fmt/format.h>

#include "core/accounts/codex.h"
#include "core/accounts/cursor.h"
#include "core/accounts/identity.h"
#include "core/accounts/identity_json.h"
#include "core/accounts/keychain.h"
#include "core/accounts/native_claude.h"
#include "core/accounts/owner.h"
#include "core/jsonio.h"
#include "core/paths.h"

namespace accounts::switching {

namespace {

// These messages tell the user how a failed switch ended: the live login is neither the old nor
// the new one and was left alone, the old state is back, or putting it back failed.
constexpr std::string_view LIVE_CHANGED =
    "Account switch incomplete: live login changed; rotated credentials were left untouched";
constexpr std::string_view ROLLED_BACK = "Account switch failed and was rolled back";
constexpr std::string_view NOT_RESTORED = "Account switch incomplete: login or account metadata could not be restored";

// Accepts 1 to 128 visible ASCII characters. Space (32) and line feed (10) fall below the range,
// DEL (127) and non-ASCII bytes above it, so the text stays one plain word in the identity log.
bool valid_by(std::string_view by) {
  if (by.empty() || by.size() > 128) return false;
  for (char c : by) {
    auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126) return false;
  }
  return true;
}

// Any provider but Codex is taken for Cursor, here and in `write_live`. Claude must not get this
// far; `switch_as` sends it off before.
std::expected<jsonio::Json, Error> read_live(Agent provider, const Io& io) {
  return provider == Agent::codex ? io.read_codex() : io.read_cursor();
}

// On success the inner value is the login that the write replaced, if the writer reports one;
// `finish_switch` relies on it to notice a late token refresh.
std::expected<std::optional<jsonio::Json>, Error> write_live(Agent provider, const jsonio::Json& value, const Io& io) {
  return provider == Agent::codex ? io.write_codex(value) : io.write_cursor(value);
}

std::string changed_message(Agent provider) {
  return provider == Agent::codex ? "The live Codex login changed during the switch; retry"
                                  : "The live Cursor login changed during the switch; retry";
}

// The ChatGPT user a Codex login's id token names; none when it names none.
std::optional<std::string> codex_user(const jsonio::Json& login) {
  auto account = codex::account_id(login);
  auto key = identity::codex_key(login);
  // The key is the account id, one separator character and the user. With an account id of 4
  // characters, a key of 7 leaves the last 2 as the user, and a key of 5 or fewer names no user.
  if (!account || !key || key->size() <= account->size() + 1) return std::nullopt;
  return key->substr(account->size() + 1);
}

// Whether two Codex logins name different users. Users of one ChatGPT workspace share its
// account id, so that id alone does not tell whose a login is.
bool other_users(const jsonio::Json& a, const jsonio::Json& b) {
  auto first = codex_user(a);
  auto second = codex_user(b);
  // An unknown user on either side counts as no difference, so logins that name no user can still
  // be switched.
  return first && second && *first != *second;
}

// Whether two live logins of `provider` are of one account.
bool same_account(Agent provider, const jsonio::Json& a, const jsonio::Json& b) {
  // Here an unknown account counts against a match: two logins without a readable identity are not
  // taken for the same one.
  if (provider == Agent::cursor) {
    auto first = cursor::identity(a);
    auto second = cursor::identity(b);
    return first && second && *first == *second;
  }
  auto first = codex::account_id(a);
  auto second = codex::account_id(b);
  return first && second && *first == *second && !other_users(a, b);
}

std::optional<std::string> active_of(const store::Meta& meta, Agent provider) {
  auto it = meta.active.find(provider);
  if (it == meta.active.end()) return std::nullopt;
  return it->second;
}

// The common tail of the Codex and Cursor steps: the change test, the guarded write and the
// active mark, with rollback when the mark cannot be saved.
std::expected<void, Error> finish_switch(Agent provider, std::string_view alias, std::string_view owner,
                                         store::Meta& record, const jsonio::Json& target, const jsonio::Json& live,
                                         const Io& io) {
  // The copy saved under the owner was made from `live`. If the agent has rewritten its login
  // since, that copy is out of date, so the switch stops before overwriting anything.
  auto again = read_live(provider, io);
  if (!again) return std::unexpected(again.error());
  if (*again != live) return std::unexpected(err(changed_message(provider)));
  auto written = write_guarded(provider, target, live, io);
  if (!written) return std::unexpected(written.error());
  // The agent may have rewritten its login between the last read and the write (a token refresh):
  // the login replaced, not the one read, is what the account being left must keep.
  const jsonio::Json& previous = *written ? **written : live;
  if (previous != live) {
    // The account test comes first, because saving another account's login under `owner` would
    // destroy the owner's saved one. When the replaced login cannot be kept, it goes back live and
    // the user retries; the active mark has not been touched yet.
    bool kept = same_account(provider, previous, live) && save_secret(provider, owner, previous).has_value();
    if (!kept) {
      if (!write_live(provider, previous, io)) return std::unexpected(err(std::string(NOT_RESTORED)));
      return std::unexpected(err(changed_message(provider)));
    }
  }
  // Taken before `record_active` overwrites it; `rollback` needs the old mark.
  auto previous_active = active_of(record, provider);
  if (record_active(record, provider, alias, io)) return {};
  return std::unexpected(rollback(provider, target, previous, previous_active, record, io));
}

// The non-empty text at `key`.
std::optional<std::string> text_at(const jsonio::Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  // An empty token counts as missing, so that two logins with empty tokens never look like a
  // match.
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// A Cursor login that a switch left half written when the keychain stopped answering: the access
// token of one saved login beside the refresh token of another. The access token is written
// first, so the refresh token is the previous login's, whose saved copy the switch had just
// refreshed with that whole login. Gives its alias; none when the live login is no such pair.
std::expected<std::optional<std::string>, Error> half_written_from(const std::vector<store::Entry>& entries,
                                                                   const jsonio::Json& live) {
  auto access = text_at(live, "access");
  auto refresh = text_at(live, "refresh");
  if (!access || !refresh) return std::nullopt;
  std::vector<std::string> by_access, by_refresh;
  for (const auto& entry : entries) {
    if (entry.provider != Agent::cursor) continue;
    auto saved = secret(Agent::cursor, entry.alias);
    // One secret that cannot be read ends the search: it might be a second match, and the answer
    // must not rest on an incomplete set.
    if (!saved) return std::unexpected(saved.error());
    // `access` holds a value here, so a saved login without that token compares unequal.
    if (text_at(*saved, "access") == access) by_access.push_back(entry.alias);
    if (text_at(*saved, "refresh") == refresh) by_refresh.push_back(entry.alias);
  }
  // Each token must point to exactly one alias, and to different ones. With the access token of
  // "work" beside the refresh token of "home", the answer is "home". Two saved logins sharing a
  // token leave the source unclear, and one alias for both tokens means the login is not a mixed
  // pair.
  if (by_access.size() != 1 || by_refresh.size() != 1 || by_access[0] == by_refresh[0]) return std::nullopt;
  return by_refresh[0];
}

std::string not_saved_message(Agent provider) {
  auto name = to_string(provider);
  return fmt::format("The live {} login isn't saved; `quillmore account add {} <alias>` first", name, name);
}

std::expected<bool, Error> switch_claude(std::string_view alias, std::string_view by, std::string_view via,
                                         store::Meta& meta, const Io& io) {
  const store::Entry* entry = meta.find(Agent::claude, alias);
  if (entry == nullptr)
    return std::unexpected(err(fmt::format("Unknown account claude:{}", alias), Error::Kind::not_saved));
  // An entry still "native_pending", or one that came from "import", is refused here.
  if (entry->source != "native") return std::unexpected(err("Set up this Claude account with native sign-in first"));
  // The profile is checked before the test for an unchanged alias, so an account already marked
  // active still reports an unavailable profile.
  auto committed = native_claude::committed(alias);
  if (!committed) return std::unexpected(committed.error());
  if (!*committed) return std::unexpected(err("Claude profile unavailable"));
  auto previous = active_of(meta, Agent::claude);
  if (previous == alias) return false;
  std::optional<std::string> acct = entry->identity;
  // The mark changes in memory first. When the save fails, the caller drops this `meta`, so
  // nothing needs undoing.
  meta.active[Agent::claude] = std::string(alias);
  if (auto saved = io.save_store(meta); !saved) return std::unexpected(saved.error());
  // The log line follows the save, so it records a switch that has happened. A failed append is
  // ignored for the same reason: the switch already stands.
  identity::Line line{.at_ms = identity::now_ms(),
                      .provider = Agent::claude,
                      .acct = acct,
                      .alias = std::string(alias),
                      .source = "switch",
                      .from_alias = previous,
                      .by = std::string(by),
                      .via = std::string(via)};
  (void)identity::append(line);
  return true;
}

}  // namespace

// The real connections: live logins through the Codex and Cursor modules, the record through
// `store::save`.
Io io() {
  Io out;
  out.read_codex = [] { return codex::read_live(); };
  out.read_cursor = [] { return cursor::read_live(); };
  out.write_codex = [](const jsonio::Json& value) { return codex::replace_live(value); };
  out.write_cursor = [](const jsonio::Json& value) { return cursor::replace_live(value); };
  out.save_store = [](const store::Meta& meta) { return store::save(meta); };
  return out;
}

// Gives true after a switch and false when the alias was already the live one.
std::expected<bool, Error> switch_as(Agent provider, std::string_view alias, std::string_view by,
                                     std::string_view via, const Io& io) {
  // These checks need no store, so a bad argument fails at once instead of waiting for a busy
  // lock.
  if (!valid_alias(alias)) return std::unexpected(err("Invalid account name"));
  if (!valid_by(by)) return std::unexpected(err("Invalid --by"));
  if (provider == Agent::cursor && !cursor_approved())
    return std::unexpected(err("Cursor's Keychain login isn't approved for Quillmore"));
  {
    // The lock lasts to the end of this block, covering every load, secret and save of the switch
    // as well as its log line.
    auto lock = store::lock();
    if (!lock) return std::unexpected(lock.error());
    auto meta = store::load();
    if (!meta) return std::unexpected(meta.error());
    if (provider == Agent::claude) return switch_claude(alias, by, via, *meta, io);

    std::optional<std::string> previous_owner;
    // A failure to find the owner is not reported here. `switch_codex` or `switch_cursor` looks
    // again and returns its own error.
    if (auto owner = live_owner(provider, meta->accounts)) previous_owner = *owner;
    if (previous_owner == alias) {
      // The login is already right and only the mark may be stale, for instance after a sign-in
      // outside this program. It is corrected without a log line or a daemon restart.
      if (active_of(*meta, provider) == alias) return false;
      if (auto marked = record_active(*meta, provider, alias, io); !marked) return std::unexpected(marked.error());
      return false;
    }
    // Each step loads its own record and saves the new mark in that one, so `meta` is out of date
    // afterwards and must not be saved.
    auto switched = provider == Agent::codex ? switch_codex(alias, io) : switch_cursor(alias, io);
    if (!switched) return std::unexpected(switched.error());

    std::optional<std::string> acct;
    if (provider == Agent::codex) acct = identity::live(Agent::codex, paths::home());
    // When the live login gave no account id, the one the identity log knows for this alias is
    // used, if there is one.
    if (!acct) acct = identity::known_acct(identity::known(identity::read_log()), provider, alias);
    identity::Line line{.at_ms = identity::now_ms(),
                        .provider = provider,
                        .acct = acct,
                        .alias = std::string(alias),
                        .source = "switch",
                        .from_alias = previous_owner,
                        .by = std::string(by),
                        .via = std::string(via)};
    (void)identity::append(line);
  }
  // The restart comes after the lock is released, so other writers need not wait for it. Its error
  // does not undo the switch: the login and the mark are already in place.
  if (provider == Agent::codex) {
    if (auto restarted = codex::restart_daemon(); !restarted) return std::unexpected(restarted.error());
  }
  return true;
}

std::expected<void, Error> switch_codex(std::string_view alias, const Io& io) {
  auto record = store::load();
  if (!record) return std::unexpected(record.error());
  const store::Entry* entry = record->find(Agent::codex, alias);
  if (entry == nullptr)
    return std::unexpected(err(fmt::format("Unknown account codex:{}", alias), Error::Kind::not_saved));
  auto saved = secret(Agent::codex, alias);
  if (!saved) return std::unexpected(saved.error());
  auto saved_id = codex::account_id(*saved);
  if (!saved_id) return std::unexpected(saved_id.error());
  // An entry with no recorded identity also fails this comparison, so it is refused like a wrong
  // one.
  if (entry->identity != *saved_id)
    return std::unexpected(
        err(fmt::format("Saved codex:{} doesn't match its recorded account; switch refused", alias)));

  auto live = io.read_codex();
  if (!live) return std::unexpected(live.error());
  if (auto id = codex::account_id(*live); !id) return std::unexpected(id.error());
  auto owner = owner_of(Agent::codex, record->accounts, *live);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) return std::unexpected(err(not_saved_message(Agent::codex)));
  // A live login of another user than the one saved under the owner is not the owner's, and
  // saving it there would lose that user's.
  if (auto kept = secret(Agent::codex, **owner); kept) {
    if (other_users(*kept, *live)) return std::unexpected(err(not_saved_message(Agent::codex)));
  } else if (kept.error().kind() != Error::Kind::not_saved) {
    // An owner without a saved secret is fine, as the save below gives it one. Any other failure
    // stops the switch, because the two users could not be compared.
    return std::unexpected(kept.error());
  }
  // The account being left keeps its latest, possibly rotated, tokens.
  if (auto kept = save_secret(Agent::codex, **owner, *live); !kept) return std::unexpected(kept.error());

  // Read again rather than taken from `saved`: if `alias` is itself the owner, the save above has
  // just replaced its secret, and the earlier copy would bring back older tokens.
  auto target = secret(Agent::codex, alias);
  if (!target) return std::unexpected(target.error());
  if (auto id = codex::account_id(*target); !id) return std::unexpected(id.error());
  return finish_switch(Agent::codex, alias, **owner, *record, *target, *live, io);
}

std::expected<void, Error> switch_cursor(std::string_view alias, const Io& io) {
  auto record = store::load();
  if (!record) return std::unexpected(record.error());
  if (record->find(Agent::cursor, alias) == nullptr)
    return std::unexpected(err(fmt::format("Unknown account cursor:{}", alias), Error::Kind::not_saved));
  // Read before anything is written, so a target without a secret fails with the live login
  // untouched.
  auto saved = secret(Agent::cursor, alias);
  if (!saved) return std::unexpected(saved.error());
  auto live = io.read_cursor();
  if (!live) return std::unexpected(live.error());
  auto owner = owner_of(Agent::cursor, record->accounts, *live);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) {
    // A switch stopped halfway: its previous login is put back whole before this one goes on.
    auto left = half_written_from(record->accounts, *live);
    if (!left) return std::unexpected(left.error());
    // An unknown login that is no mixed pair may exist nowhere else, so it is not overwritten.
    if (!*left) return std::unexpected(err(not_saved_message(Agent::cursor)));
    auto previous = secret(Agent::cursor, **left);
    if (!previous) return std::unexpected(previous.error());
    auto restored = io.write_cursor(*previous);
    if (!restored) return std::unexpected(restored.error());
    // The login replaced is not the pair that was examined, so Cursor wrote a new one in between.
    // That one goes back and the switch stops.
    if (*restored && **restored != *live) {
      if (!io.write_cursor(**restored)) return std::unexpected(err(std::string(NOT_RESTORED)));
      return std::unexpected(err(changed_message(Agent::cursor)));
    }
    // `finish_switch` compares a fresh read with `live`, so `live` must now be the restored login;
    // the mixed pair would fail that test. Its owner becomes the alias whose login was restored.
    live = std::move(*previous);
    owner = std::move(left);
  }
  if (auto kept = save_secret(Agent::cursor, **owner, *live); !kept) return std::unexpected(kept.error());
  // When the owner is the target itself, the live login is newer than the copy in `saved`.
  const jsonio::Json& target = **owner == alias ? *live : *saved;
  return finish_switch(Agent::cursor, alias, **owner, *record, target, *live, io);
}

std::expected<std::optional<jsonio::Json>, Error> write_guarded(Agent provider, const jsonio::Json& target,
                                                                const jsonio::Json& previous, const Io& io) {
  auto written = write_live(provider, target, io);
  if (written) return written;
  // Cursor's login is two items written one after the other: its writer finds out itself what a
  // failed write left and puts back every item it touched, so its error already says what the
  // live login is. Read again here, a half-put-back login would only look changed by Cursor.
  if (provider == Agent::cursor) return written;
  auto now = read_live(provider, io);
  if (!now || (*now != previous && *now != target)) return std::unexpected(err(std::string(LIVE_CHANGED)));
  // The failed write changed nothing, so its own error is the right answer.
  if (*now == previous) return written;
  // From here the new login is live although the write reported an error. One more read directly
  // before putting the old login back catches a token refresh that would otherwise be overwritten.
  auto again = read_live(provider, io);
  if (!again || *again != target) return std::unexpected(err(std::string(LIVE_CHANGED)));
  if (write_live(provider, previous, io)) return std::unexpected(err(std::string(ROLLED_BACK)));
  return std::unexpected(err(std::string(NOT_RESTORED)));
}

Error rollback(Agent provider, const jsonio::Json& target, const jsonio::Json& previous,
               const std::optional<std::string>& previous_active, store::Meta& record, const Io& io) {
  auto now = read_live(provider, io);
  // A login that is no longer `target` may hold freshly rotated tokens, and writing `previous`
  // over it would lose them.
  if (!now || *now != target) return err(std::string(LIVE_CHANGED));
  if (!write_live(provider, previous, io)) return err(std::string(NOT_RESTORED));
  // The mark goes back only after the login has, so a failure above leaves the store alone.
  if (!restore_active(record, provider, previous_active, io)) return err(std::string(NOT_RESTORED));
  return err(std::string(ROLLED_BACK));
}

std::expected<void, Error> record_active(store::Meta& record, Agent provider, std::string_view alias, const Io& io) {
  // A failed save leaves the new mark in `record`, which is why `restore_active` sets it back in
  // memory as well.
  record.active[provider] = std::string(alias);
  if (!io.save_store(record))
    return std::unexpected(err(fmt::format("{} login switched, but accounts.json could not be updated",
                                           to_string(provider))));
  return {};
}

std::expected<void, Error> restore_active(store::Meta& record, Agent provider,
                                          const std::optional<std::string>& previous, const Io& io) {
  if (previous)
    record.active[provider] = *previous;
  else
    record.active.erase(provider);
  auto on_disk = store::load();
  if (!on_disk) return std::unexpected(on_disk.error());
  // The save that led here may have failed before replacing the file. The old mark is then still
  // on disk, and a second save, which could fail the same way, is not needed.
  if (active_of(*on_disk, provider) == previous) return {};
  return io.save_store(record);
}

}  // namespace accounts::switching
