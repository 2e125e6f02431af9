/*
 * Copies the saved logins of another program's accounts folder into this store. `import` takes the
 * Codex profiles first, under one store lock and one save that puts replaced secrets back if it
 * fails, then the Claude profiles one by one through the native login, and last the Cursor consent
 * marker. `read_profile` checks and reads a single profile for both; its error text becomes the
 * reason a name is listed as skipped, so one bad profile does not stop the rest. A failure of the
 * Codex store itself or of the marker copy ends the import with an error.
 */
#include "core/accounts/import.h"

#include <algorithm>
#include <sys/stat.h>

#include "core/accounts/claude.h"
#include "core/accounts/codex.h"
#include "core/accounts/files.h"
#include "core/accounts/import_json.h"
#include "core/accounts/keychain.h"
#include "core/accounts/native_claude.h"
#include "core/accounts/native_claude_json.h"
#include "core/fsutil/atomic.h"
#include "core/paths.h"
#include "core/text.h"

namespace accounts::import {

namespace {

constexpr std::string_view MARKER = "cursor-keychain-approved";
constexpr std::array<std::string_view, 6> BANNED_KEYS = {"env",      "console",     "api_key",
                                                         "provider", "api_key_env", "rolling_token"};

std::filesystem::path source_folder() { return paths::home() / ".local/share/mulvo-personal/accounts"; }

std::string_view normalise_key(std::string_view key) {
  // The key "provider".main, quotes included, loses its opening quote, is cut at the dot to
  // provider" and then becomes provider. The second trim is needed because the cut leaves the
  // closing quote at the end.
  key = text::trim(text::trim(key), "\"'");
  key = key.substr(0, key.find('.'));
  return text::trim(key, "\"'");
}

bool banned(std::string_view key) { return std::find(BANNED_KEYS.begin(), BANNED_KEYS.end(), key) != BANNED_KEYS.end(); }

bool switched_off(std::string_view value) {
  // Compared as exact text, so false is off, while 0.0 or a non-empty string counts as set.
  for (std::string_view off : {"0", "false", "\"\"", "''", "[]", "{}"})
    if (value == off) return true;
  return false;
}

bool real_directory(const std::filesystem::path& path) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link to a directory is refused here; the two
  // helpers below use stat and do follow them.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool regular_file(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool refused_file_name(std::string_view name) {
  return name == "runtime" || name == "static-token.json" || name.starts_with("runtime-") ||
         name.starts_with("rolling-");
}

// The UTF-8 names of a profiles folder in ascending byte order; empty when it cannot be listed.
std::vector<std::string> profile_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (text::valid_utf8(name)) names.push_back(std::move(name));
  }
  // Directory order is unspecified. Sorting makes the result repeatable: if new profiles "a" and
  // "b" hold the same Codex account, "a" is saved and "b" is skipped.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> running_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.string();
}

}  // namespace

// Scans line by line instead of parsing TOML. A table header counts anywhere, even with nothing in
// it, and a plain key only before the first table, where it is top level. So [env] and a top-level
// api_key = 'x' are refused, while api_key = '' passes, and so does that key under [ui].
bool config_banned(std::string_view config_toml) {
  bool top_level = true;
  size_t start = 0;
  while (start < config_toml.size()) {
    size_t end = config_toml.find('\n', start);
    std::string_view line =
        config_toml.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Advanced before the `continue`s below, which would otherwise repeat the same line for ever.
    start = end == std::string_view::npos ? config_toml.size() : end + 1;
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Also covers arrays of tables and nested ones: [[env]] gives env and [provider.main] gives
      // provider.
      if (banned(normalise_key(text::trim(line, "[]")))) return true;
      top_level = false;
      continue;
    }
    if (!top_level) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = line.substr(eq + 1);
    // Cuts a trailing comment, so that console = false # note is compared as false.
    if (auto comment = value.find(" #"); comment != std::string_view::npos) value = value.substr(0, comment);
    value = text::trim(value);
    if (banned(normalise_key(line.substr(0, eq))) && !switched_off(value)) return true;
  }
  return false;
}

std::expected<jsonio::Json, std::string> read_json(const std::filesystem::path& path) {
  auto bytes = files::read(path);
  if (!bytes) return std::unexpected("saved login unavailable");
  auto value = jsonio::parse(*bytes);
  if (!value) return std::unexpected("saved login unreadable");
  return std::move(*value);
}

std::expected<Profile, std::string> read_profile(Agent provider, const std::filesystem::path& profiles,
                                                 std::string_view name) {
  if (!valid_alias(name)) return std::unexpected("invalid account name");
  auto folder = profiles / name;
  if (!real_directory(folder)) return std::unexpected("not a real directory");
  if (provider == Agent::codex) {
    auto auth = read_json(folder / "auth.json");
    if (!auth) return std::unexpected(auth.error());
    auto id = codex::account_id(*auth);
    if (!id) return std::unexpected(id.error().message());
    return Profile{std::move(*auth), std::move(*id)};
  }

  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("profile unreadable");
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (refused_file_name(text::lossy_utf8(it->path().filename().native())))
      return std::unexpected("unsupported session or token mode");
  }
  auto config = files::read(folder / "config.toml");
  if (!config || !text::valid_utf8(*config)) return std::unexpected("profile configuration unavailable");
  if (config_banned(*config)) return std::unexpected("unsupported provider or token mode");
  auto credentials = read_json(folder / "credentials.json");
  if (!credentials) return std::unexpected(credentials.error());
  if (auto valid = claude::validate(*credentials); !valid) return std::unexpected(valid.error().message());
  if (credentials->contains("_mulvoIdentityPending"))
    return std::unexpected("a refreshed login is still unverified; let mulvo-personal settle first");
  std::optional<std::string> source_id;
  // A missing, unreadable or empty id is not an error here; `import_claude_profile` refuses such a
  // profile.
  if (auto id = read_json(folder / "account_id.json"); id && id->is_string() && !id->get_ref<const std::string&>().empty())
    source_id = id->get<std::string>();
  // Just the login object is carried over; other members of credentials.json stay behind.
  jsonio::Json payload = jsonio::Json::object();
  payload["claudeAiOauth"] = credentials->at("claudeAiOauth");
  return Profile{std::move(payload), std::move(source_id)};
}

namespace {

// The Keychain item of a saved Codex login that an import overwrote, kept until the store is saved.
struct Overwritten {
  std::string service, account, payload;
};

// Saves one Codex profile into `meta`, unless it is already saved (without `force`) or saved
// under another name; the error is why it was skipped. A saved login it overwrites is added to
// `overwritten`.
std::expected<void, std::string> import_codex_profile(store::Meta& meta, const std::filesystem::path& profiles,
                                                      const std::string& name, bool force,
                                                      std::vector<Overwritten>& overwritten) {
  auto profile = read_profile(Agent::codex, profiles, name);
  if (!profile) return std::unexpected(profile.error());
  // Without `force` a saved name is left alone, and the reason tells whether the ids agree.
  if (const store::Entry* same = meta.find(Agent::codex, name); same != nullptr && !force)
    return std::unexpected(same->identity == profile->source_id ? "already saved; --force overwrites"
                                                                : "source account ID conflicts with saved login");
  // Applies with `force` too, and sees profiles put in earlier in this run: one Codex account may
  // not be held under two names.
  auto other = std::find_if(meta.accounts.begin(), meta.accounts.end(), [&](const store::Entry& e) {
    return e.provider == Agent::codex && e.alias != name && e.identity == profile->source_id;
  });
  if (other != meta.accounts.end()) return std::unexpected("same account already saved as " + other->alias);
  auto service = accounts::service();
  if (!service) return std::unexpected(service.error().message());
  const std::string account = secret_account(Agent::codex, name);
  // Taken before `save_secret` replaces the item, because the old payload cannot be had
  // afterwards. A failed read skips the profile with nothing written.
  auto before = keychain::read(*service, account);
  if (!before) return std::unexpected(before.error().message());
  if (auto saved = save_secret(Agent::codex, name, profile->payload); !saved)
    return std::unexpected(saved.error().message());
  // Noted after the save has succeeded, so a rollback rewrites items this run replaced.
  if (*before) overwritten.push_back({*service, account, std::move(**before)});
  store::Entry entry;
  entry.provider = Agent::codex;
  entry.alias = name;
  entry.added_at = now();
  entry.source = "import";
  entry.identity = profile->source_id;
  entry.tier = claude::tier(profile->payload);
  // Changes the loaded copy; `import_codex` writes it out once after the last profile.
  meta.put(std::move(entry));
  return {};
}

// The Codex profiles go in under the store's lock, saved once; the source's current profile
// becomes active when none is.
std::expected<void, Error> import_codex(const std::filesystem::path& source, bool force, Summary& summary) {
  // Held until the function returns, so load, changes and save form one step for others who take
  // this lock.
  auto lock = store::lock();
  if (!lock) return std::unexpected(lock.error());
  auto meta = store::load();
  if (!meta) return std::unexpected(meta.error());
  const auto profiles = source / "codex" / "profiles";
  std::vector<Overwritten> overwritten;
  for (const auto& name : profile_names(profiles)) {
    std::string label = "codex:" + name;
    if (auto imported = import_codex_profile(*meta, profiles, name, force, overwritten); !imported)
      summary.skipped.push_back({std::move(label), std::move(imported.error())});
    else summary.imported.push_back(label);
  }
  // Done after the profiles, since the alias has to be in `meta` by now. A missing file, an
  // unknown alias or an active Codex login already chosen leaves things as they are.
  if (auto current = files::read(source / "codex" / "current")) {
    std::string alias(text::trim(*current));
    if (!alias.empty() && meta->find(Agent::codex, alias) != nullptr && !meta->active.contains(Agent::codex))
      meta->active[Agent::codex] = alias;
  }
  if (auto saved = store::save(*meta); !saved) {
    // The entries still describe the logins they had, so those logins go back into the Keychain.
    bool restored = true;
    // The write stands before `&& restored`, so each item is tried even after one has failed; the
    // other order would stop writing at the first failure.
    for (const auto& old : overwritten)
      restored = keychain::write(old.service, old.account, old.payload).has_value() && restored;
    if (!restored) return std::unexpected(err("Account import incomplete: saved login could not be restored"));
    return std::unexpected(saved.error());
  }
  return {};
}

// Imports one Claude profile as a native login, unless it is already saved (a native one always,
// another without `force`) or saved for another account; the error is why it was skipped.
std::expected<void, std::string> import_claude_profile(const std::filesystem::path& profiles, const std::string& name,
                                                       bool force) {
  auto profile = read_profile(Agent::claude, profiles, name);
  if (!profile) return std::unexpected(profile.error());
  // The native import needs the account id, which `read_profile` leaves optional.
  if (!profile->source_id) return std::unexpected("source account ID is missing");
  auto meta = store::load();
  if (!meta) return std::unexpected(meta.error().message());
  if (const store::Entry* same = meta->find(Agent::claude, name)) {
    // A native login is not replaced here, not even with `force`; the committed id just decides
    // which reason is given.
    if (same->source == "native") {
      auto uuid = native_claude::committed_account_uuid(name);
      if (!uuid) return std::unexpected(uuid.error().message());
      return std::unexpected(*uuid == profile->source_id
                                 ? "already saved with native Claude login"
                                 : "source account ID conflicts with saved native Claude login");
    }
    // A "native_pending" entry goes past these tests and is imported again without `force`. For
    // another entry a different recorded identity is refused even with `force`, and one without a
    // recorded identity needs just `force`.
    if (same->source != "native_pending") {
      if (same->identity && same->identity != profile->source_id)
        return std::unexpected("source account ID conflicts with saved Claude login");
      if (!force) return std::unexpected("already saved; --force overwrites");
    }
  }
  auto exe = running_executable();
  if (!exe) return std::unexpected("Quillmore CLI unavailable");
  if (auto imported = native_claude::import_snapshot(name, profile->payload, *profile->source_id, "claude", *exe);
      !imported)
    return std::unexpected(imported.error().message());
  return {};
}

void import_claude(const std::filesystem::path& source, bool force, Summary& summary) {
  const auto claude_profiles = source / "claude" / "profiles";
  for (const auto& name : profile_names(claude_profiles)) {
    std::string label = "claude:" + name;
    // Unlike in the Codex step, failures here all become skipped entries, store errors included.
    if (auto imported = import_claude_profile(claude_profiles, name, force); !imported)
      summary.skipped.push_back({std::move(label), std::move(imported.error())});
    else summary.imported.push_back(label);
  }
}

// The source's Cursor consent is copied when there is none here; whether consent is given.
std::expected<bool, Error> copy_cursor_consent(const std::filesystem::path& source) {
  const auto marker = paths::data_dir() / MARKER;
  // The source marker must be a regular file; an existing target is left as it is.
  if (regular_file(source / MARKER) && !path_exists(marker)) {
    if (!fsutil::atomic_write(marker, "approved\n", 0600)) return std::unexpected(err("Cursor consent copy failed"));
  }
  return path_exists(marker);
}

}  // namespace

std::expected<Summary, Error> import(bool force) {
  const auto source = source_folder();
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(err("No mulvo-personal accounts to import"));
  Summary summary;
  // The Codex step holds its lock in a local, so it is released before the Claude step, which
  // loads the store again for each profile.
  if (auto codex = import_codex(source, force, summary); !codex) return std::unexpected(codex.error());
  import_claude(source, force, summary);
  auto approved = copy_cursor_consent(source);
  // Logins imported by now stay saved; this error does not undo them.
  if (!approved) return std::unexpected(approved.error());
  summary.cursor_approved = *approved;
  return summary;
}

}  // namespace accounts::import
