// Native Claude profiles: one private Claude Code configuration folder per saved Claude alias and
// sign-in, <data dir>/claude-profiles/<alias>/<generation>, given to Claude Code as
// CLAUDE_CONFIG_DIR. A sign-in is prepared (a pending generation), polled until Claude Code
// reports a verified subscription login in the folder, then committed (or cancelled). Folders
// are never deleted.
//
// Also the sign-in checks these rest on (Claude Code's `auth status --json`, the account a
// folder's .claude.json records, settings that would override the subscription login) and the
// import of a saved Claude login into a new profile.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/accounts/error.h"

namespace accounts::native_claude {

// A pending sign-in, or the selected committed profile.
struct Pending {
  std::string alias;
  std::string generation;
  std::string config_dir;  // the generation folder's real path
  bool operator==(const Pending&) const = default;
};

// A confirmed sign-in into a pending generation.
struct Verified {
  std::string alias;
  std::string generation;
  std::string acct;   // the profile fingerprint
  std::string email;  // as Claude Code reported it
  bool operator==(const Verified&) const = default;
};

// An alias's committed profile.
struct Committed {
  std::string generation;
  std::filesystem::path config_dir;
  std::string acct;
};

// profiles root / alias / generation, unchecked.
std::filesystem::path dir(std::string_view alias, std::string_view generation);

// The generation folder's real path, refused unless it is exactly root/alias/generation and a
// folder ("Claude profile directory changed": a linked alias or generation folder).
std::expected<std::filesystem::path, Error> safe_dir(std::string_view alias, std::string_view generation);

// A fresh random generation: a lower-case version-4 UUID.
std::expected<std::string, Error> new_generation();

// Whether a text is a UUID in one of its four standard text forms.
bool valid_generation(std::string_view text);

// Creates or resumes the pending generation of `alias`. Takes accounts.lock.
std::expected<Pending, Error> prepare(std::string_view alias);

// Whether the pending generation is signed in: Verified, none while not yet, or an error.
// `program` is Claude Code's tool ("claude", looked up on PATH, or a path).
std::expected<std::optional<Verified>, Error> poll(std::string_view alias, std::string_view generation,
                                                   std::string_view program);

// Commits a verified generation (checked again), installs the profile's status-line tap running
// `tap`, and selects the alias when `select`. Takes accounts.lock for the whole operation.
std::expected<void, Error> finish_with_selection(const Verified& verified, std::string_view program,
                                                 const std::filesystem::path& tap, bool select);

// Abandons a pending generation; a committed profile of the alias stays. Takes accounts.lock.
std::expected<void, Error> cancel(std::string_view alias, std::string_view generation);

// The selected Claude account's committed profile, checked against its folder; none when no
// native profile is selected.
std::expected<std::optional<Pending>, Error> selected();

// The committed profile of `alias`, checked against its folder; none when it has none.
std::expected<std::optional<Committed>, Error> committed(std::string_view alias);

// Every generation folder ever created (pending, committed, replaced, abandoned). Never fails.
std::vector<std::filesystem::path> historical_dirs();

// "/oauthAccount/accountUuid" of the committed profile's .claude.json.
std::expected<std::optional<std::string>, Error> committed_account_uuid(std::string_view alias);

// Whether the default login's account (<home>/.claude.json) is the selected profile's.
std::expected<bool, Error> default_matches_selected(const std::filesystem::path& home);

// The selected profile, after confirming that the default Claude Code login is its account.
std::expected<Pending, Error> verify_default_with_status(std::string_view program, const std::filesystem::path& home);

// The selected profile, after confirming that its folder is still signed in with its account.
std::expected<std::optional<Pending>, Error> selected_with_status(std::string_view program);

// ---- Sign-in checks ----

struct AuthStatus {
  std::string email;
  std::string org_id;
};
struct SignedOut {};

// Runs `<program> auth status --json` (5 s, 256 KiB) without the authentication override
// variables; with `use_folder` CLAUDE_CONFIG_DIR is set to `folder`, otherwise removed and the
// folder only serves to check the reply's "configDirectory".
std::expected<std::variant<SignedOut, AuthStatus>, Error> status_with_env(std::string_view program,
                                                                           const std::filesystem::path& folder,
                                                                           bool use_folder);

struct PlainIdentity {
  std::string email;
  std::string organization_uuid;
};

// The account a configuration folder's .claude.json records.
std::expected<PlainIdentity, Error> plain_identity(const std::filesystem::path& folder);

// Refuses a folder whose settings.json overrides the subscription login.
std::expected<void, Error> auth_settings_safe(const std::filesystem::path& folder);

// Whether this process's environment sets one of the authentication override variables.
bool has_auth_override_env();

// The fingerprint of a Claude account: identity::acct of "<email, ASCII lower-cased>:<org id>".
std::string profile_acct(std::string_view email, std::string_view organization_id);

// The authMethod Claude Code reports for a subscription login.
inline constexpr std::string_view SUBSCRIPTION_AUTH_METHOD = "claude.ai";

}  // namespace accounts::native_claude
