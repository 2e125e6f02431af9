// The sign-in checks of native Claude profiles and the import of a saved login into one.
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/accounts/claude.h"
#include "core/accounts/files.h"
#include "core/accounts/identity.h"
#include "core/accounts/native_claude.h"
#include "core/accounts/native_claude_json.h"
#include "core/accounts/store.h"
#include "core/accounts/tools.h"
#include "core/fsutil/atomic.h"

namespace accounts::native_claude {

namespace {

// CLAUDE_CONFIG_DIR set to `config_dir` (removed when none) and every authentication override
// variable removed, so Claude Code uses exactly the folder's subscription login.
tools::EnvChanges claude_env(const std::optional<std::filesystem::path>& config_dir) {
  tools::EnvChanges env;
  env.emplace_back("CLAUDE_CONFIG_DIR", config_dir ? std::optional(config_dir->string()) : std::nullopt);
  for (auto name : claude::AUTH_OVERRIDE_VARS) env.emplace_back(std::string(name), std::nullopt);
  return env;
}

// A missing key, a value that is not a string, an empty string and a parent that is not an object
// all give none, so callers need only one test.
std::optional<std::string> non_empty_member(const jsonio::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Folder paths compared component by component: repeated slashes, a trailing slash and "."
// make no difference; nothing is resolved on disk.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into `path`, so its text must outlive the result.
  std::vector<std::string_view> out;
  size_t start = 0;
  // The bound includes path.size(), where substr still gives an empty part, so a trailing slash
  // ends the loop cleanly. "/a//b/./" splits into "", "a", "", "b", "." and "", of which "a" and
  // "b" are kept. A ".." is kept as an ordinary part.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool same_folder(std::string_view a, std::string_view b) {
  // components drops the leading slash, so without the first test "/a/b" and the relative "a/b"
  // would count as equal.
  return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

}  // namespace

std::expected<std::variant<SignedOut, AuthStatus>, Error> status_with_env(std::string_view program,
                                                                           const std::filesystem::path& folder,
                                                                           bool use_folder) {
  auto output = tools::capture(program, {"auth", "status", "--json"},
                               claude_env(use_folder ? std::optional(folder) : std::nullopt), 5, 262144);
  if (!output) {
    switch (output.error()) {
      case tools::Failure::unavailable: return std::unexpected(err("Claude CLI unavailable"));
      case tools::Failure::timed_out: return std::unexpected(err("Claude auth status timed out"));
      case tools::Failure::failed: return std::unexpected(err("Claude auth status failed"));
    }
  }
  auto reply = jsonio::parse(*output);
  if (!reply) return std::unexpected(err("Claude auth status was unreadable"));
  const jsonio::Json& r = *reply;
  auto member = [&](const char* key) -> const jsonio::Json* {
    if (!r.is_object()) return nullptr;
    auto it = r.find(key);
    return it == r.end() ? nullptr : &*it;
  };
  auto logged_in = member("loggedIn");
  // An explicit false is answered before the other fields are looked at, so a signed-out reply
  // needs no method, email or organization.
  if (logged_in != nullptr && logged_in->is_boolean() && !logged_in->get<bool>()) return SignedOut{};
  auto method = member("authMethod");
  // A loggedIn that is missing or not a boolean is an error rather than signed out; otherwise a
  // reply of an unexpected shape would leave poll waiting for a sign-in.
  if (logged_in == nullptr || !logged_in->is_boolean() || method == nullptr || !method->is_string() ||
      *method != SUBSCRIPTION_AUTH_METHOD)
    return std::unexpected(err("Claude profile is not signed in with " + std::string(SUBSCRIPTION_AUTH_METHOD)));
  // The field is optional: a reply without it, or with a value that is not text, skips this check.
  if (auto config = member("configDirectory"); config != nullptr && config->is_string()) {
    if (!same_folder(config->get_ref<const std::string&>(), folder.native()))
      return std::unexpected(err("Claude auth status used another profile"));
  }
  // Both values are required, because profile_acct builds the fingerprint from the two together.
  auto email = non_empty_member(r, "email");
  if (!email) return std::unexpected(err("Claude auth status has no account email"));
  auto org = non_empty_member(r, "orgId");
  if (!org) return std::unexpected(err("Claude auth status has no organization ID"));
  return AuthStatus{std::move(*email), std::move(*org)};
}

std::expected<PlainIdentity, Error> plain_identity(const std::filesystem::path& folder) {
  auto bytes = files::read(folder / ".claude.json", files::CLAUDE_CONFIG_CAP);
  if (!bytes) return std::unexpected(err("Claude account identity is missing"));
  auto value = jsonio::parse(*bytes);
  if (!value) return std::unexpected(err("Claude account identity is unreadable"));
  // contains is tested first because at throws on a missing key. An oauthAccount that is not an
  // object passes this test and is caught below as incomplete.
  if (!value->is_object() || !value->contains("oauthAccount"))
    return std::unexpected(err("Claude account identity is missing"));
  const auto& account = value->at("oauthAccount");
  auto email = non_empty_member(account, "emailAddress");
  auto org = non_empty_member(account, "organizationUuid");
  if (!email || !org) return std::unexpected(err("Claude account identity is incomplete"));
  return PlainIdentity{std::move(*email), std::move(*org)};
}

std::expected<void, Error> auth_settings_safe(const std::filesystem::path& folder) {
  auto bytes = files::read(folder / "settings.json");
  if (!bytes) {
    // A folder without settings.json overrides nothing, so it passes. Any other read failure is
    // refused, since an override could not be ruled out.
    if (files::not_found(bytes.error())) return {};
    return std::unexpected(err("Claude profile settings are unreadable"));
  }
  auto value = jsonio::parse(*bytes);
  if (!value) return std::unexpected(err("Claude profile settings are invalid"));
  if (claude::settings_override_auth(*value))
    return std::unexpected(err("Claude profile settings override subscription authentication"));
  return {};
}

bool has_auth_override_env() {
  for (auto name : claude::AUTH_OVERRIDE_VARS) {
    // The temporary string supplies the terminating null that getenv needs. A variable set to an
    // empty value counts as not set.
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::string profile_acct(std::string_view email, std::string_view organization_id) {
  std::string key(email);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  key += ':';
  key += organization_id;
  return identity::acct(Agent::claude, key);
}

// Places the credentials in a pending generation, lets the program initialize the folder, checks
// that the account is the expected one, then commits. A failure after prepare leaves the
// generation pending, so the next try for the alias resumes the same folder.
std::expected<void, Error> import_snapshot(std::string_view alias, const jsonio::Json& credentials,
                                           std::string_view source_id, std::string_view program,
                                           const std::filesystem::path& tap) {
  // Checked before prepare, so a bad ID leaves no pending entry or folder behind.
  if (!valid_generation(source_id)) return std::unexpected(err("source account ID is invalid"));
  auto pending = prepare(alias);
  if (!pending) return std::unexpected(pending.error());
  auto folder = safe_dir(alias, pending->generation);
  if (!folder) return std::unexpected(folder.error());

  // A resumed import keeps the credentials its first attempt placed.
  auto credentials_path = *folder / ".credentials.json";
  struct stat st{};
  if (::stat(credentials_path.c_str(), &st) != 0) {
    // Written only when no credentials file is found, with mode 0600 so that only the owner can
    // read the login.
    std::string bytes = jsonio::compact(jsonio::sorted_keys(credentials));
    if (!fsutil::atomic_write(credentials_path, bytes, 0600))
      return std::unexpected(err("private Claude credentials write failed"));
  }

  // Runs against the new folder with the override variables removed, so the login being
  // initialized is the one just placed there. The .claude.json read below is expected to exist
  // once this has finished.
  auto run = tools::run_quiet(program, {"--init-only"}, claude_env(*folder), std::chrono::seconds(15));
  if (!run) {
    if (run.error() == tools::Failure::unavailable) return std::unexpected(err("Claude CLI unavailable"));
    return std::unexpected(err("Claude import initialization timed out"));
  }
  // The result is a wait status, so WEXITSTATUS means something only after a normal exit; a
  // program ended by a signal counts as failed.
  if (!WIFEXITED(*run) || WEXITSTATUS(*run) != 0)
    return std::unexpected(err("Claude could not initialize imported login"));

  auto bytes = files::read(*folder / ".claude.json", files::CLAUDE_CONFIG_CAP);
  if (!bytes) return std::unexpected(err("Claude did not verify imported identity"));
  auto account = jsonio::parse(*bytes);
  if (!account) return std::unexpected(err("Claude identity is unreadable"));
  // Stays null unless each step down to accountUuid exists. It points into `account`, which must
  // stay alive until the comparison below.
  const jsonio::Json* uuid = nullptr;
  if (account->is_object()) {
    auto oauth = account->find("oauthAccount");
    if (oauth != account->end() && oauth->is_object()) {
      auto it = oauth->find("accountUuid");
      if (it != oauth->end()) uuid = &*it;
    }
  }
  if (uuid == nullptr || !uuid->is_string()) return std::unexpected(err("Claude account ID is missing"));
  // The text must match exactly, so the same UUID written in another letter case or form is a
  // conflict.
  if (*uuid != source_id) return std::unexpected(err("source account ID conflicts with Claude verified identity"));

  // Beyond the account ID, this confirms that the program reports a subscription login and yields
  // the fingerprint needed for the duplicate check.
  auto verified = poll(alias, pending->generation, program);
  if (!verified) return std::unexpected(verified.error());
  if (!*verified) return std::unexpected(err("Claude imported login is signed out"));

  auto meta = store::load();
  if (!meta) return std::unexpected(meta.error());
  for (const auto& entry : meta->of(Agent::claude)) {
    // The alias itself is skipped, so importing its own account again goes through. An entry with
    // no identity yet never matches. If "work" already holds the account, importing it as "home"
    // is refused and names "work".
    if (entry.alias != alias && entry.identity == (*verified)->acct)
      return std::unexpected(err("same account already saved as " + entry.alias));
  }
  // Passing false leaves the selected Claude account as it was; importing a login does not switch
  // to it.
  return finish_with_selection(**verified, program, tap, false);
}

}  // namespace accounts::native_claude
