// Claude Code's live login: the OAuth credential object Claude Code keeps in its login item
// "Claude Code-credentials" (on Linux its `.credentials.json`), and the plan label of a login.
// Switching Claude goes through native profiles; this module only reads the live login.
#pragma once
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/error.h"
#include "core/jsonio_fwd.h"

namespace accounts::claude {

// Environment variables that make Claude Code authenticate some other way than with the
// subscription login a configuration folder keeps. Removed from every Claude Code child that
// works on a profile, refused in a profile's settings.
inline constexpr std::array<std::string_view, 8> AUTH_OVERRIDE_VARS = {
    "ANTHROPIC_API_KEY",        "ANTHROPIC_AUTH_TOKEN",    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_REFRESH_TOKEN", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",  "ANTHROPIC_BASE_URL"};

// The live credential object, read from the login item of the account named by `USER`.
// Errors: "Unsupported macOS account name for Keychain access", "Claude Code Keychain login
// unavailable", and the Keychain's own texts.
std::expected<jsonio::Json, Error> read_live();

// Checks that a credential object holds a usable OAuth login: "Claude OAuth login unavailable"
// without access or refresh token, "Claude OAuth login incomplete" with bad scopes or expiry.
std::expected<void, Error> validate(const jsonio::Json& credentials);

// The plan label of a credential object ("claudeAiOauth" rate-limit tier and subscription type).
std::optional<std::string> tier(const jsonio::Json& credentials);

// The plan label of a rate-limit tier and optional subscription type: "Max 20x" / "Max 5x" for
// tiers ending in max_20x / max_5x, else the label of the subscription type.
std::optional<std::string> plan(std::string_view rate_limit_tier, const std::optional<std::string>& subscription_type);

// Whether a Claude Code settings document overrides the subscription login: a top-level
// "apiKeyHelper" with any value, or an "env" object holding a non-empty string under one of
// AUTH_OVERRIDE_VARS.
bool settings_override_auth(const jsonio::Json& settings);

}  // namespace accounts::claude
