// Login documents of the agents for the account tests: Codex auth.json values, Cursor tokens and
// Claude Code credentials, with JSON Web Tokens built from given claims.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/jsonio.h"

namespace accounts_test {

inline std::string base64url(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += ALPHABET[(bits >> count) & 63];
    }
  }
  if (count > 0) out += ALPHABET[(bits << (6 - count)) & 63];
  return out;
}

// A JSON Web Token whose payload is `claims` (header and signature are placeholders).
inline std::string jwt(const jsonio::Json& claims) {
  return "eyJhbGciOiJub25lIn0." + base64url(jsonio::compact(claims)) + ".sig";
}

// A complete Codex ChatGPT login of account `account_id`.
inline jsonio::Json codex_login(const std::string& account_id, const std::string& user_id = "user-1",
                                const std::string& email = "", const std::string& access = "access") {
  jsonio::Json claims = jsonio::Json::object();
  if (!email.empty()) claims["email"] = email;
  claims["https://api.openai.com/auth"] = {{"chatgpt_user_id", user_id}};
  jsonio::Json out = jsonio::Json::object();
  out["auth_mode"] = "chatgpt";
  out["OPENAI_API_KEY"] = nullptr;
  out["tokens"] = {{"id_token", jwt(claims)},
                   {"access_token", access + "-" + account_id},
                   {"refresh_token", "refresh-" + account_id},
                   {"account_id", account_id}};
  out["last_refresh"] = "2026-01-01T00:00:00Z";
  return out;
}

// The access token of a Cursor login of user `sub`.
inline std::string cursor_access(const std::string& sub) { return jwt({{"sub", sub}, {"exp", 1}}); }

// A Claude Code credential object with these tokens.
inline jsonio::Json claude_credentials(const std::string& access, const std::string& refresh) {
  jsonio::Json oauth = jsonio::Json::object();
  oauth["accessToken"] = access;
  oauth["refreshToken"] = refresh;
  oauth["expiresAt"] = 1767225600000;
  oauth["scopes"] = {"user:inference", "user:profile"};
  oauth["subscriptionType"] = "max";
  oauth["rateLimitTier"] = "default_claude_max_20x";
  return {{"claudeAiOauth", oauth}};
}

}  // namespace accounts_test
