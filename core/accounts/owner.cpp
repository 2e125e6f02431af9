/*
 * Finds the saved alias a live login belongs to. owner_of collects the matching entries, by
 * comparing tokens for Claude and Cursor and recorded account ids for Codex, and names an alias
 * only when exactly one entry is left. live_owner and live_saved_as both read the live login and
 * hand it to owner_of; they differ in where the entries come from and in what may stop them before
 * the read. No state is kept here between calls.
 */
#include "core/accounts/owner.h"

#include <sys/stat.h>

#include "core/accounts/claude.h"
#include "core/accounts/codex.h"
#include "core/accounts/cursor.h"
#include "core/accounts/keychain.h"
#include "core/jsonio.h"
#include "core/paths.h"

namespace accounts {

namespace {

// Token matching skips entries in either native state; the Cursor identity fallback and the Codex
// comparison do not apply this filter.
bool native_source(const store::Entry& entry) { return entry.source == "native" || entry.source == "native_pending"; }

// The non-empty text at `outer`/`inner` (or at `outer` alone when `inner` is null).
std::optional<std::string> token_at(const jsonio::Json& value, const char* outer, const char* inner = nullptr) {
  // A wrong shape at any level gives none, just like a missing token, so callers need no separate
  // error path.
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(outer);
  if (it == value.end()) return std::nullopt;
  const jsonio::Json* found = &*it;
  if (inner != nullptr) {
    if (!found->is_object()) return std::nullopt;
    auto in = found->find(inner);
    if (in == found->end()) return std::nullopt;
    found = &*in;
  }
  // An empty text must not count as a token, or two logins with blank tokens would compare equal
  // and match.
  if (!found->is_string() || found->get_ref<const std::string&>().empty()) return std::nullopt;
  return found->get<std::string>();
}

// Any stat failure counts as absent, and the kind of file is not checked.
bool path_exists(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<std::vector<store::Entry>, Error> claude_matches(const std::vector<store::Entry>& entries,
                                                               const jsonio::Json& live) {
  std::vector<store::Entry> out;
  auto access = token_at(live, "claudeAiOauth", "accessToken");
  auto refresh = token_at(live, "claudeAiOauth", "refreshToken");
  for (const auto& entry : entries) {
    if (entry.provider != Agent::claude || native_source(entry)) continue;
    auto saved = secret(Agent::claude, entry.alias);
    // One unreadable saved copy fails the whole search, since skipping it could make another entry
    // look like the sole match.
    if (!saved) return std::unexpected(saved.error());
    // Two empty optionals compare equal, so without this check a live login lacking an access
    // token would match a saved copy lacking one too.
    if (!access) continue;
    // Either token is enough: a copy saved as A1/R1 still matches a live login of A2/R1 through
    // the refresh token.
    if (token_at(*saved, "claudeAiOauth", "accessToken") == access ||
        (refresh && token_at(*saved, "claudeAiOauth", "refreshToken") == refresh))
      out.push_back(entry);
  }
  return out;
}

std::expected<std::vector<store::Entry>, Error> cursor_matches(const std::vector<store::Entry>& entries,
                                                               const jsonio::Json& live) {
  std::vector<store::Entry> out;
  auto access = token_at(live, "access");
  auto refresh = token_at(live, "refresh");
  for (const auto& entry : entries) {
    if (entry.provider != Agent::cursor || native_source(entry)) continue;
    auto saved = secret(Agent::cursor, entry.alias);
    if (!saved) return std::unexpected(saved.error());
    // Each live token guards its own comparison, so here a refresh token alone can match.
    if ((access && token_at(*saved, "access") == access) || (refresh && token_at(*saved, "refresh") == refresh))
      out.push_back(entry);
  }
  // Token matches take precedence; the identity is consulted only when no copy shares a token.
  if (!out.empty()) return out;
  if (auto user = cursor::identity(live)) {
    for (const auto& entry : entries) {
      if (entry.provider == Agent::cursor && entry.identity == user) out.push_back(entry);
    }
  }
  return out;
}

std::expected<std::optional<std::string>, Error> owner_of(Agent provider, const std::vector<store::Entry>& entries,
                                                          const jsonio::Json& live) {
  std::vector<store::Entry> matches;
  switch (provider) {
    case Agent::claude: {
      auto found = claude_matches(entries, live);
      if (!found) return std::unexpected(found.error());
      matches = std::move(*found);
      break;
    }
    case Agent::cursor: {
      auto found = cursor_matches(entries, live);
      if (!found) return std::unexpected(found.error());
      matches = std::move(*found);
      break;
    }
    case Agent::codex: {
      // Codex needs no saved copy, but a live login whose account id can't be determined is an
      // error, not a missing match.
      auto id = codex::account_id(live);
      if (!id) return std::unexpected(id.error());
      for (const auto& entry : entries) {
        if (entry.provider == Agent::codex && entry.identity == *id) matches.push_back(entry);
      }
      break;
    }
  }
  // Two aliases holding the same login are ambiguous, so they give none instead of the first one.
  if (matches.size() != 1) return std::nullopt;
  return matches.front().alias;
}

std::expected<std::optional<std::string>, Error> live_owner(Agent provider, const std::vector<store::Entry>& entries) {
  // With no entry of the provider nothing could match, so the read and its possible errors are
  // skipped. Codex is exempt and reports a failed read even without entries.
  if (provider != Agent::codex &&
      std::none_of(entries.begin(), entries.end(), [&](const store::Entry& e) { return e.provider == provider; }))
    return std::nullopt;
  std::expected<jsonio::Json, Error> live = provider == Agent::claude  ? claude::read_live()
                                            : provider == Agent::codex ? codex::read_live()
                                                                          : cursor::read_live();
  if (!live) return std::unexpected(live.error());
  return owner_of(provider, entries, *live);
}

std::expected<std::optional<std::string>, Error> live_saved_as(Agent provider) {
  // Must stay ahead of the live read, so that an unapproved Cursor login is never touched here.
  if (provider == Agent::cursor && !cursor_approved())
    return std::unexpected(err("Cursor's Keychain login isn't approved for Quillmore"));
  auto meta = store::load();
  if (!meta) return std::unexpected(meta.error());
  std::expected<jsonio::Json, Error> live = provider == Agent::claude  ? claude::read_live()
                                            : provider == Agent::codex ? codex::read_live()
                                                                          : cursor::read_live();
  if (!live) return std::unexpected(live.error());
  return owner_of(provider, meta->accounts, *live);
}

bool cursor_approved() {
  // Either marker is enough, and its content is not read.
  return path_exists(paths::home() / ".local/share/mulvo-personal/accounts/cursor-keychain-approved") ||
         path_exists(paths::data_dir() / "cursor-keychain-approved");
}

}  // namespace accounts
