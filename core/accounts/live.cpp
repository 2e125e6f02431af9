/*
 * Builds the account listing by going through Claude, Codex and Cursor in turn. rows_of shows a
 * provider's saved aliases if it may use them, and otherwise falls back to login(), which reads
 * the agent's own files. The three listings share rows_of and differ in the Selection they pass,
 * which names the alias to mark active, and in the active_verified flag handed on to
 * identity::annotate. list and list_recorded load the store first and fail if that fails;
 * live_logins passes an empty one.
 */
#include "core/accounts/live.h"

#include <algorithm>
#include <functional>
#include <sys/stat.h>

#include "core/accounts/claude.h"
#include "core/accounts/codex.h"
#include "core/accounts/cursor.h"
#include "core/accounts/files.h"
#include "core/accounts/identity.h"
#include "core/accounts/native_claude.h"
#include "core/accounts/owner.h"
#include "core/jsonio.h"
#include "core/paths.h"

namespace accounts::live {

namespace {

bool is_dir(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A missing key, a wrong type, empty text and a non-object all give nullopt, so callers need just
// one fallback.
std::optional<std::string> non_empty_string(const jsonio::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

LoginState signed_out() { return {Login::signed_out, {}, {}}; }

LoginState claude_login(const std::filesystem::path& home) {
  if (!is_dir(home / ".claude") && !is_file(home / ".claude.json")) return {};
  auto file = files::read_json(home / ".claude.json", files::CLAUDE_CONFIG_CAP);
  // Being signed in depends on the oauthAccount key being there, not on its content: without a
  // usable address the label is "Signed in".
  if (!file || !file->is_object() || !file->contains("oauthAccount")) return signed_out();
  const jsonio::Json& account = file->at("oauthAccount");
  LoginState out{Login::signed_in, non_empty_string(account, "emailAddress").value_or("Signed in"), {}};
  std::string rate_limit_tier;
  if (auto user_tier = non_empty_string(account, "userRateLimitTier")) {
    rate_limit_tier = *user_tier;
  } else if (account.is_object()) {
    auto it = account.find("organizationRateLimitTier");
    if (it != account.end() && it->is_string()) rate_limit_tier = *it;
  }
  std::optional<std::string> organization_type = non_empty_string(account, "organizationType");
  // The prefix is 7 characters long, so "claude_max" is passed on as "max"; a value without it
  // goes through unchanged.
  if (organization_type && organization_type->starts_with("claude_")) organization_type->erase(0, 7);
  out.plan = claude::plan(rate_limit_tier, organization_type);
  return out;
}

LoginState codex_login(const std::filesystem::path& home) {
  if (!is_dir(home / ".codex")) return {};
  auto file = files::read_json(home / ".codex/auth.json", files::CLAUDE_CONFIG_CAP);
  // Once the folder exists, a missing or unreadable auth.json means signed out, while a file that
  // is read as JSON counts as signed in. The steps below can change the label but not that state.
  if (!file) return signed_out();
  LoginState out{Login::signed_in, "Signed in", {}};
  if (!file->is_object()) return out;
  auto tokens = file->find("tokens");
  if (tokens == file->end() || !tokens->is_object()) return out;
  auto token = tokens->find("id_token");
  if (token == tokens->end() || !token->is_string()) return out;
  std::string_view text = token->get_ref<const std::string&>();
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return out;
  // The claims are the middle part of the token: "aa.bb.cc" leaves "bb.cc" and then "bb". Without
  // a second dot, find gives npos and the whole rest is taken.
  auto rest = text.substr(dot + 1);
  auto bytes = cursor::base64url(rest.substr(0, rest.find('.')));
  if (!bytes) return out;
  auto claims = jsonio::parse(*bytes);
  if (!claims) return out;
  if (auto email = non_empty_string(*claims, "email")) out.label = *email;
  return out;
}

LoginState cursor_login(const std::filesystem::path& home) {
  auto file = files::read_json(home / ".cursor/cli-config.json", files::CLAUDE_CONFIG_CAP);
  // Unlike Codex, Cursor has no folder check, so a config file that can't be read makes it absent
  // and leaves it without a row.
  if (!file) return {};
  if (!file->is_object()) return signed_out();
  auto info = file->find("authInfo");
  if (info == file->end() || !info->is_object()) return signed_out();
  return {Login::signed_in, non_empty_string(*info, "email").value_or("Signed in"), {}};
}

// The selected alias of a provider, as each listing decides it.
using Selection = std::function<std::optional<std::string>(Agent, const store::Meta&)>;

std::vector<Account> rows_of(const store::Meta& meta, const Selection& selected, bool active_verified) {
  const auto home = paths::home();
  std::vector<Account> rows;
  for (Agent p : {Agent::claude, Agent::codex, Agent::cursor}) {
    auto entries = meta.of(p);
    // Saved Cursor aliases are listed only once Cursor is approved; until then the provider falls
    // through to its live-login row.
    bool use_saved = !entries.empty() && (p != Agent::cursor || cursor_approved());
    if (use_saved) {
      auto chosen = selected(p, meta);
      for (const auto& entry : entries) {
        Account row;
        row.provider = p;
        row.alias = entry.alias;
        row.switchable = true;
        row.tier = entry.tier;
        row.email = entry.email;
        row.native = entry.source == "native";
        bool committed = false;
        if (row.native) {
          if (auto profile = native_claude::committed(entry.alias); profile && *profile) {
            row.acct = (*profile)->acct;
            committed = true;
          }
        }
        // An empty chosen equals no alias, so a failed selection marks no row. For a native Claude
        // entry, native_claude::committed must also have found a profile, whatever the selection
        // says.
        row.active = chosen == entry.alias && (!row.native || committed);
        rows.push_back(std::move(row));
      }
      continue;
    }
    auto state = login(p, home);
    if (state.state == Login::absent) continue;
    Account row;
    row.provider = p;
    if (state.state == Login::signed_out) {
      row.alias = "Signed out";
    } else {
      row.alias = state.label;
      row.active = true;
      row.tier = state.plan;
    }
    rows.push_back(std::move(row));
  }
  identity::annotate(rows, home, active_verified);
  return rows;
}

std::expected<std::vector<Account>, Error> build(const Selection& selected, bool active_verified) {
  auto meta = store::load();
  if (!meta) return std::unexpected(meta.error());
  return rows_of(*meta, selected, active_verified);
}

std::optional<std::string> recorded_active(Agent p, const store::Meta& meta) {
  auto it = meta.active.find(p);
  if (it == meta.active.end()) return std::nullopt;
  return it->second;
}

// A read or comparison that fails becomes nullopt, so the Codex rows stay listed with none of them
// active.
std::optional<std::string> codex_owner(const store::Meta& meta) {
  auto live = codex::read_live();
  if (!live) return std::nullopt;
  auto owner = owner_of(Agent::codex, meta.accounts, *live);
  if (!owner) return std::nullopt;
  return *owner;
}

}  // namespace

LoginState login(Agent provider, const std::filesystem::path& home) {
  switch (provider) {
    case Agent::claude: return claude_login(home);
    case Agent::codex: return codex_login(home);
    case Agent::cursor: return cursor_login(home);
  }
  return {};
}

std::expected<std::vector<Account>, Error> list_recorded() {
  return build(
      [](Agent p, const store::Meta& meta) {
        return p == Agent::codex ? codex_owner(meta) : recorded_active(p, meta);
      },
      false);
}

std::vector<Account> live_logins() {
  // With an empty Meta each provider takes the live-login path, so the selection function fills
  // the parameter and isn't called.
  return rows_of(store::Meta{}, [](Agent, const store::Meta&) { return std::optional<std::string>(); }, false);
}

std::expected<std::vector<Account>, Error> list() {
  return build(
      [](Agent p, const store::Meta& meta) -> std::optional<std::string> {
        if (p == Agent::claude) {
          auto claude = meta.of(Agent::claude);
          // One native entry is enough to switch Claude to the recorded selection; otherwise its
          // owner is found by comparing credentials, as for Codex and Cursor.
          if (std::any_of(claude.begin(), claude.end(), [](const store::Entry& e) { return e.source == "native"; }))
            return recorded_active(p, meta);
        }
        auto owner = live_owner(p, meta.accounts);
        if (!owner) return std::nullopt;
        return *owner;
      },
      true);
}

}  // namespace accounts::live
