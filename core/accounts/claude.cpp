/*
 * Reads the Claude Code login from the Keychain and judges credential and settings documents.
 * read_live requires only a JSON object; whether it holds a complete OAuth login is for validate
 * to say, so a caller that needs one runs both. tier pulls two optional fields out of the
 * credentials and hands them to plan, which picks the label. Nothing here writes or keeps state.
 */
#include "core/accounts/claude.h"

#include <cstdlib>

#include "core/accounts/keychain.h"
#include "core/accounts/plan.h"
#include "core/jsonio.h"

namespace accounts::claude {

namespace {

// Accepts ASCII letters, digits, dot, underscore and hyphen, whatever the locale; an empty name is
// refused.
bool valid_user_name(std::string_view user) {
  if (user.empty()) return false;
  for (char c : user) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool non_empty_string(const jsonio::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

std::expected<jsonio::Json, Error> read_live() {
  const char* user = std::getenv("USER");
  if (user == nullptr || !valid_user_name(user))
    return std::unexpected(err("Unsupported macOS account name for Keychain access"));
  auto item = keychain::read_json("Claude Code-credentials", user);
  if (!item) return std::unexpected(item.error());
  // The outer result carries Keychain errors and the inner optional a missing item; an absent item
  // and one that is not an object give the same error.
  if (!*item || !(*item)->is_object()) return std::unexpected(err("Claude Code Keychain login unavailable"));
  return std::move(**item);
}

std::expected<void, Error> validate(const jsonio::Json& credentials) {
  const jsonio::Json* oauth = nullptr;
  if (credentials.is_object()) {
    auto it = credentials.find("claudeAiOauth");
    if (it != credentials.end() && it->is_object()) oauth = &*it;
  }
  if (oauth == nullptr || !non_empty_string(*oauth, "accessToken") || !non_empty_string(*oauth, "refreshToken"))
    return std::unexpected(err("Claude OAuth login unavailable"));
  auto scopes = oauth->find("scopes");
  bool scopes_ok = scopes != oauth->end() && scopes->is_array() && !scopes->empty();
  if (scopes_ok) {
    for (const auto& scope : *scopes) {
      // Each scope must be its own array element: ["a", "b"] passes, while ["a b"] is refused for
      // the space.
      if (!scope.is_string() || scope.get_ref<const std::string&>().empty() ||
          scope.get_ref<const std::string&>().find(' ') != std::string::npos) {
        scopes_ok = false;
        break;
      }
    }
  }
  auto expires = oauth->find("expiresAt");
  // Only the presence and type of expiresAt are checked; it is not compared with the clock.
  if (!scopes_ok || expires == oauth->end() || !expires->is_number())
    return std::unexpected(err("Claude OAuth login incomplete"));
  return {};
}

std::optional<std::string> tier(const jsonio::Json& credentials) {
  if (!credentials.is_object()) return std::nullopt;
  auto oauth = credentials.find("claudeAiOauth");
  if (oauth == credentials.end() || !oauth->is_object()) return std::nullopt;
  std::string rate_limit_tier;
  // A missing or non-string tier stays empty, which matches no suffix in plan, so the subscription
  // type decides.
  if (auto it = oauth->find("rateLimitTier"); it != oauth->end() && it->is_string()) rate_limit_tier = *it;
  std::optional<std::string> subscription;
  if (auto it = oauth->find("subscriptionType"); it != oauth->end() && it->is_string())
    subscription = it->get<std::string>();
  return plan(rate_limit_tier, subscription);
}

std::optional<std::string> plan(std::string_view rate_limit_tier, const std::optional<std::string>& subscription_type) {
  // The suffix wins over the subscription type: a tier ending in "max_5x" fails the "max_20x"
  // test, matches the second and gives "Max 5x".
  for (std::string_view suffix : {"20x", "5x"}) {
    if (rate_limit_tier.ends_with("max_" + std::string(suffix))) return "Max " + std::string(suffix);
  }
  if (subscription_type) return accounts::plan_label(*subscription_type);
  return std::nullopt;
}

bool settings_override_auth(const jsonio::Json& settings) {
  if (!settings.is_object()) return false;
  if (settings.contains("apiKeyHelper")) return true;
  auto env = settings.find("env");
  if (env == settings.end() || !env->is_object()) return false;
  for (std::string_view name : AUTH_OVERRIDE_VARS) {
    auto it = env->find(std::string(name));
    // A number, null or empty string under one of these names does not count, and the search goes
    // on.
    if (it != env->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return true;
  }
  return false;
}

}  // namespace accounts::claude
