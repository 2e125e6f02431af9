/*
 * Takes a Claude sign-in from pending to committed and later re-checks the committed one. The
 * state is split between an entry in the account store and a folder on disk. prepare,
 * finish_with_selection and cancel change the entry under store::lock; the functions that only
 * look take no lock, so finish_with_selection can call poll while holding it. Profile folder paths
 * pass through safe_dir before their contents are read, and two logins count as one account when
 * profile_acct gives both the same fingerprint. The normal order is prepare, poll until it yields
 * a Verified, then finish_with_selection, or cancel to give up.
 */
#include "core/accounts/native_claude.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "core/accounts/files.h"
#include "core/accounts/statusline.h"
#include "core/accounts/store.h"
#include "core/codec.h"
#include "core/fsutil/dirs.h"
#include "core/jsonio.h"
#include "core/paths.h"
#include "core/text.h"

namespace accounts::native_claude {

namespace {

std::filesystem::path root() { return paths::data_dir() / "claude-profiles"; }

// stat follows links, so a link to a folder passes too; safe_dir catches links by comparing
// resolved paths, not here.
bool is_folder(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any stat failure counts as absent, including a link whose target is gone.
bool path_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

const store::Entry* claude_entry(const store::Meta& meta, std::string_view alias) {
  return meta.find(Agent::claude, alias);
}

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

// Folds only A to Z, as profile_acct does for the email, so emails equal here also yield equal
// fingerprints for one organization. Bytes outside ASCII must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The committed profile's checks shared by `selected` and `committed`.
std::expected<std::filesystem::path, Error> checked_profile(const store::Entry& entry, const std::string& generation) {
  // The path is proven first, because the two reads below take whatever folder they are handed.
  auto folder = safe_dir(entry.alias, generation);
  if (!folder) return std::unexpected(folder.error());
  if (auto safe = auth_settings_safe(*folder); !safe) return std::unexpected(safe.error());
  auto identity = plain_identity(*folder);
  if (!identity) return std::unexpected(identity.error());
  // An entry without a saved identity is refused too, which is what lets committed dereference
  // entry->identity afterwards. The sign_in_again kind sets this error apart from the folder,
  // settings and identity-file errors above.
  if (!entry.identity || profile_acct(identity->email, identity->organization_uuid) != *entry.identity)
    return std::unexpected(err("Claude profile identity changed; sign in again", Error::Kind::sign_in_again));
  return folder;
}

}  // namespace

std::filesystem::path dir(std::string_view alias, std::string_view generation) {
  // Joining with a part that starts with a slash would drop everything before it, so names that
  // have not been validated must go through safe_dir instead.
  return root() / alias / generation;
}

bool valid_generation(std::string_view text) { return codec::parse_uuid(text).has_value(); }

std::expected<std::string, Error> new_generation() {
  auto id = codec::random_uuid();
  if (!id) return std::unexpected(err("Could not create Claude profile"));
  return codec::format_uuid(*id);
}

std::expected<std::filesystem::path, Error> safe_dir(std::string_view alias, std::string_view generation) {
  // Both names are validated before any path is built, since a leading slash or ".." in either
  // could lead out of the root.
  if (!valid_alias(alias)) return std::unexpected(err("Invalid account name"));
  if (!valid_generation(generation)) return std::unexpected(err("Invalid Claude profile generation"));
  std::error_code ec;
  // The root may itself be reached through a link, so it is resolved first and only the part below
  // it has to match literally. canonical fails on a path that does not exist, so a root that was
  // never created ends here with an error.
  auto real_root = std::filesystem::canonical(root(), ec);
  if (ec) return std::unexpected(err("Claude profile directory unavailable"));
  auto expected_path = real_root / alias / generation;
  auto real = std::filesystem::canonical(dir(alias, generation), ec);
  if (ec) return std::unexpected(err("Claude profile directory unavailable"));
  // With a real root of /d/claude-profiles, alias "work" and generation G, only
  // /d/claude-profiles/work/G passes. If "work" were a link to "home", canonical would give
  // /d/claude-profiles/home/G and the comparison would fail.
  if (real != expected_path || !is_folder(real)) return std::unexpected(err("Claude profile directory changed"));
  return real;
}

// Calling this again for an alias that is still pending returns the same generation and folder, so
// an interrupted sign-in can be picked up. A committed profile of the alias keeps its own
// generation and stays usable meanwhile.
std::expected<Pending, Error> prepare(std::string_view alias) {
  if (!valid_alias(alias)) return std::unexpected(err("Invalid account name"));
  auto lock = store::lock();
  if (!lock) return std::unexpected(lock.error());
  auto meta = store::load();
  if (!meta) return std::unexpected(meta.error());
  const store::Entry* found = claude_entry(*meta, alias);
  std::string generation;
  if (found != nullptr && found->pending_generation) {
    generation = *found->pending_generation;
  } else {
    auto fresh = new_generation();
    if (!fresh) return std::unexpected(fresh.error());
    generation = std::move(*fresh);
  }
  auto folder = dir(alias, generation);
  // True exactly when the generation came from the stored entry; an alias with no pending mark got
  // a fresh one above.
  bool resumed = found != nullptr && found->pending_generation == generation;
  // A fresh generation must start in a folder nobody has used, while a resumed one normally finds
  // the folder from its first attempt.
  if (path_exists(folder) && !resumed) return std::unexpected(err("Claude profile directory already exists"));
  if (!fsutil::create_private_dirs(folder)) return std::unexpected(err("Could not create Claude profile"));
  // The mode is set even when the folder already existed, so a resumed folder also ends up open to
  // its owner only.
  if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(err("Could not protect Claude profile"));
  // Runs after creation because canonical needs the folder to exist; the path handed out is the
  // resolved one.
  auto real = safe_dir(alias, generation);
  if (!real) return std::unexpected(real.error());

  store::Entry entry;
  if (found != nullptr) {
    // Keeping the existing entry preserves its source, identity and native_generation, so only the
    // pending mark is added.
    entry = *found;
  } else {
    entry.provider = Agent::claude;
    entry.alias = std::string(alias);
    entry.added_at = now();
    // This source marks an entry that exists only for the unfinished sign-in; cancel relies on it
    // to tell whether the whole entry may go.
    entry.source = "native_pending";
  }
  entry.pending_generation = generation;
  meta->put(std::move(entry));
  // Saved last, so a recorded pending generation has a folder behind it. If the save fails, the
  // folder stays without an entry, and the next call does not resume it.
  if (auto saved = store::save(*meta); !saved) return std::unexpected(saved.error());
  return Pending{std::string(alias), generation, path_text(*real)};
}

// Reads the store afresh on every call, so a cancel or a replaced generation ends the polling with
// an error. Being signed out is not an error: it returns none and the caller may ask again.
std::expected<std::optional<Verified>, Error> poll(std::string_view alias, std::string_view generation,
                                                   std::string_view program) {
  auto meta = store::load();
  if (!meta) return std::unexpected(meta.error());
  const store::Entry* entry = claude_entry(*meta, alias);
  // An entry with no pending generation compares unequal to any text, so an already committed
  // sign-in is reported as cancelled too.
  if (entry == nullptr || entry->pending_generation != generation)
    return std::unexpected(err("Claude setup was cancelled"));
  auto folder = safe_dir(alias, generation);
  if (!folder) return std::unexpected(folder.error());
  auto status = status_with_env(program, *folder, true);
  if (!status) return std::unexpected(status.error());
  if (std::holds_alternative<SignedOut>(*status)) return std::nullopt;
  const auto& auth = std::get<AuthStatus>(*status);
  auto identity = plain_identity(*folder);
  if (!identity) return std::unexpected(identity.error());
  if (auth.org_id != identity->organization_uuid || !equal_ignoring_ascii_case(auth.email, identity->email))
    return std::unexpected(err("Claude profile identity does not match auth status"));
  return Verified{std::string(alias), std::string(generation), profile_acct(auth.email, auth.org_id), auth.email};
}

std::expected<void, Error> finish_with_selection(const Verified& verified, std::string_view program,
                                                 const std::filesystem::path& tap, bool select) {
  // Held until return, so no other holder of the lock can cancel or replace the generation between
  // the check and the save.
  auto lock = store::lock();
  if (!lock) return std::unexpected(lock.error());
  auto meta = store::load();
  if (!meta) return std::unexpected(meta.error());
  const store::Entry* found = claude_entry(*meta, verified.alias);
  if (found == nullptr || found->pending_generation != verified.generation)
    return std::unexpected(err("Claude setup was cancelled"));
  // The login may have changed since the caller's poll, so it is verified again and must give the
  // same result. The email is compared with its letter case, so even a change of case alone is
  // refused.
  auto again = poll(verified.alias, verified.generation, program);
  if (!again) return std::unexpected(again.error());
  if (!*again) return std::unexpected(err("Claude login is no longer active"));
  if ((*again)->acct != verified.acct || (*again)->email != verified.email)
    return std::unexpected(err("Claude login changed during setup"));
  auto folder = safe_dir(verified.alias, verified.generation);
  if (!folder) return std::unexpected(folder.error());
  // Done before the entry changes: if the installation fails, the generation is still pending and
  // can be finished later.
  if (auto installed = statusline::install_profile(*folder, tap, verified.alias, verified.generation); !installed)
    return std::unexpected(err(installed.error()));

  store::Entry entry = *found;
  entry.source = "native";
  // The tier belonged to the earlier account, so it is kept only when the same account signs in
  // again. An entry that had no identity counts as different.
  if (entry.identity != verified.acct) entry.tier.reset();
  entry.identity = verified.acct;
  entry.email = verified.email;
  // Replaces any earlier committed generation in the entry; that generation's folder is left on
  // disk.
  entry.native_generation = verified.generation;
  entry.pending_generation.reset();
  meta->put(std::move(entry));
  if (select) meta->active[Agent::claude] = verified.alias;
  // The new generation, the cleared pending mark and the selection go out in one save.
  return store::save(*meta);
}

std::expected<void, Error> cancel(std::string_view alias, std::string_view generation) {
  auto lock = store::lock();
  if (!lock) return std::unexpected(lock.error());
  auto meta = store::load();
  if (!meta) return std::unexpected(meta.error());
  const store::Entry* found = claude_entry(*meta, alias);
  // Nothing to cancel is a success and writes nothing, so a repeated or late cancel cannot touch a
  // newer pending generation.
  if (found == nullptr || found->pending_generation != generation) return {};
  if (found->source == "native_pending") {
    // The entry has no committed profile to fall back on, so it is removed whole instead of just
    // losing its pending mark.
    std::erase_if(meta->accounts,
                  [&](const store::Entry& e) { return e.provider == Agent::claude && e.alias == alias; });
  } else {
    store::Entry entry = *found;
    entry.pending_generation.reset();
    meta->put(std::move(entry));
  }
  return store::save(*meta);
}

std::expected<std::optional<Pending>, Error> selected() {
  auto meta = store::load();
  if (!meta) return std::unexpected(meta.error());
  auto active = meta->active.find(Agent::claude);
  if (active == meta->active.end()) return std::nullopt;
  const store::Entry* entry = claude_entry(*meta, active->second);
  if (entry == nullptr || entry->source != "native") return std::nullopt;
  // The selected native entry must have a generation, so a gap is an error here, whereas committed
  // answers none for the same entry.
  if (!entry->native_generation) return std::unexpected(err("Claude profile generation missing"));
  auto folder = checked_profile(*entry, *entry->native_generation);
  if (!folder) return std::unexpected(folder.error());
  return Pending{entry->alias, *entry->native_generation, path_text(*folder)};
}

std::expected<std::optional<Committed>, Error> committed(std::string_view alias) {
  auto meta = store::load();
  if (!meta) return std::unexpected(meta.error());
  const store::Entry* entry = claude_entry(*meta, alias);
  if (entry == nullptr || entry->source != "native" || !entry->native_generation) return std::nullopt;
  auto folder = checked_profile(*entry, *entry->native_generation);
  if (!folder) return std::unexpected(folder.error());
  return Committed{*entry->native_generation, *folder, *entry->identity};
}

// Results come from safe_dir, so linked folders and names that are not valid generations are left
// out.
std::vector<std::filesystem::path> historical_dirs() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // The error_code forms are used because the plain constructor and ++ throw. A missing root sets
  // ec and gives an empty list.
  for (std::filesystem::directory_iterator aliases(root(), ec), end; !ec && aliases != end; aliases.increment(ec)) {
    std::string alias = aliases->path().filename().native();
    if (!text::valid_utf8(alias) || !valid_alias(alias)) continue;
    // A separate error code keeps one unreadable alias folder from ending the outer loop.
    std::error_code inner;
    for (std::filesystem::directory_iterator gens(aliases->path(), inner); !inner && gens != end;
         gens.increment(inner)) {
      std::string generation = gens->path().filename().native();
      if (!text::valid_utf8(generation)) continue;
      if (auto folder = safe_dir(alias, generation)) out.push_back(std::move(*folder));
    }
  }
  return out;
}

// None covers both an alias without a committed profile and a .claude.json whose accountUuid is
// missing or not a string; a file that cannot be read or parsed is an error.
std::expected<std::optional<std::string>, Error> committed_account_uuid(std::string_view alias) {
  auto profile = committed(alias);
  if (!profile) return std::unexpected(profile.error());
  if (!*profile) return std::nullopt;
  auto bytes = files::read((*profile)->config_dir / ".claude.json", files::CLAUDE_CONFIG_CAP);
  if (!bytes) return std::unexpected(err("Claude account identity is unreadable"));
  auto value = jsonio::parse(*bytes);
  if (!value) return std::unexpected(err("Claude account identity is unreadable"));
  try {
    // at throws when a step of the pointer is missing; the catch below turns that into none.
    const auto& uuid = value->at(jsonio::Json::json_pointer("/oauthAccount/accountUuid"));
    if (uuid.is_string()) return uuid.get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

std::expected<bool, Error> default_matches_selected(const std::filesystem::path& home) {
  auto chosen = selected();
  if (!chosen) return std::unexpected(chosen.error());
  // No selected profile means no match, not an error; verify_default_with_status tests for that
  // case first to give its own message.
  if (!*chosen) return false;
  auto profile = committed((*chosen)->alias);
  if (!profile) return std::unexpected(profile.error());
  if (!*profile) return std::unexpected(err("Claude profile unavailable"));
  if (auto safe = auth_settings_safe(home / ".claude"); !safe) return std::unexpected(safe.error());
  // The default login keeps .claude.json directly in the home folder, beside .claude, so the
  // settings check and the identity read use different folders.
  auto identity = plain_identity(home);
  if (!identity) return std::unexpected(identity.error());
  return profile_acct(identity->email, identity->organization_uuid) == (*profile)->acct;
}

std::expected<Pending, Error> verify_default_with_status(std::string_view program, const std::filesystem::path& home) {
  auto chosen = selected();
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return std::unexpected(err("Select a Claude profile first"));
  // The files are compared before the program is started, so a plain mismatch is reported without
  // waiting for it.
  auto matches = default_matches_selected(home);
  if (!matches) return std::unexpected(matches.error());
  if (!*matches) return std::unexpected(err("Default Claude login does not match the selected profile"));
  auto status = status_with_env(program, home / ".claude", false);
  if (!status) return std::unexpected(status.error());
  if (std::holds_alternative<SignedOut>(*status)) return std::unexpected(err("Default Claude is signed out"));
  // Read again after the program has run, so its answer is compared with the entry as it now
  // stands and the folder is checked once more.
  auto profile = committed((*chosen)->alias);
  if (!profile) return std::unexpected(profile.error());
  if (!*profile) return std::unexpected(err("Claude profile unavailable"));
  const auto& auth = std::get<AuthStatus>(*status);
  if (profile_acct(auth.email, auth.org_id) != (*profile)->acct)
    return std::unexpected(err("Default Claude auth does not match the selected profile"));
  return **chosen;
}

std::expected<std::optional<Pending>, Error> selected_with_status(std::string_view program) {
  auto chosen = selected();
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return std::nullopt;
  auto status = status_with_env(program, (*chosen)->config_dir, true);
  if (!status) return std::unexpected(status.error());
  // Unlike in poll, signed out is an error here, because a committed profile is expected to hold a
  // login.
  if (std::holds_alternative<SignedOut>(*status))
    return std::unexpected(err("Claude profile is signed out; sign in again", Error::Kind::sign_in_again));
  auto profile = committed((*chosen)->alias);
  if (!profile) return std::unexpected(profile.error());
  if (!*profile) return std::unexpected(err("Claude profile unavailable"));
  const auto& auth = std::get<AuthStatus>(*status);
  if (profile_acct(auth.email, auth.org_id) != (*profile)->acct)
    return std::unexpected(err("Claude profile identity changed; sign in again", Error::Kind::sign_in_again));
  return *chosen;
}

}  // namespace accounts::native_claude
