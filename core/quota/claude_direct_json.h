// Claude limits read directly from Claude's OAuth API with a native profile's own login: the
// usage and profile requests, the token refresh, and where a profile keeps its login.
//
// A profile's login is Claude Code's credential object ({"claudeAiOauth": {"accessToken",
// "refreshToken", "expiresAt" (ms), "scopes", ...}}), kept either in the profile folder's
// `.credentials.json` or in a login item of the Keychain. A refresh replaces it with the new
// tokens and two markers, "_mulvoIdentityPending" (true) and "_mulvoPreviousRefreshHash" (the
// SHA-256 hex of the refresh token it replaced), that stay until the new token has been shown to
// belong to the expected account. While the token exchange is in flight its result is also kept
// in a journal item of our own Keychain service ("claude-refresh:<folder key>"), so a refresh
// cut off between the exchange and the save is finished by the next `source`.
//
// The service's address is https://api.anthropic.com; QUILLMORE_CLAUDE_API_URL may point it at a
// test server on this machine. Requests of `request` to the usage path are spaced at least 5 s
// apart within the process.
//
// Its records carry JSON values (credential objects and replies), so it includes jsonio.h:
// include it from .cpp files.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/jsonio.h"
#include "core/quota/model.h"

namespace quota::claude_direct {

inline constexpr const char* USAGE_PATH = "/api/oauth/usage?cedar_ember=1&skip_spend=1";
inline constexpr const char* PROFILE_PATH = "/api/oauth/profile";

// Where a profile's login is stored.
struct Source {
  std::filesystem::path config_dir;
  // `.credentials.json` of the folder when it exists; otherwise the login item below.
  std::optional<std::filesystem::path> file;
  std::string service;  // "Claude Code-credentials-" and the folder key
  std::string account;  // the user name
};

struct Stored {
  Source source;
  jsonio::Json credential;
};

// The short key of a configuration folder: the first 8 hex digits of the SHA-256 of its path.
std::string folder_key(const std::filesystem::path& config_dir);

// The login of the profile folder, after finishing a refresh that was interrupted. Failures:
// "Claude credentials unavailable" when no login is stored, the Keychain's own texts.
std::expected<Stored, Fail> source(const std::filesystem::path& config_dir);

// The validated "claudeAiOauth" object; "Claude login needs attention" otherwise.
std::expected<jsonio::Json, Fail> oauth(const jsonio::Json& credential);

// The API base address (the default or the test override).
std::expected<std::string, Fail> api_base();

// One GET of `url` with the bearer token: the JSON reply, or "Claude login expired" (401),
// "Claude rate limited" with the Retry-After instant and the rate-limited flag (429), "Claude API
// unreachable", "Claude request failed (HTTP <status>)", "Claude reply unreadable".
std::expected<jsonio::Json, Fail> request(const std::string& url, const std::string& token,
                                          std::int64_t now);

// The profile of the token's account when its /account/uuid is `uuid`. "Claude login expired" when
// the token is refused, "Claude profile identity changed" for another account, other request
// failures as `request` gives them.
std::expected<jsonio::Json, Fail> verified_profile(const std::string& token, const std::string& uuid,
                                                   std::int64_t now);

// Whether the stored login still carries the refresh token of `credential`: "Claude credentials
// unavailable" when it cannot be read, "Claude login changed during refresh" when it moved on.
std::expected<void, Fail> still_current(const Source& source, const jsonio::Json& credential);

// Writes the credential object back where it came from; "Claude credential update failed".
std::expected<void, Fail> save(const Source& source, const jsonio::Json& credential);

// Exchanges the refresh token of `credential` for new tokens and saves them, checking before and
// after the exchange that the stored login is still this one and then that the new token belongs
// to `uuid`. With `allowed` false it fails at once with "Claude login in use". Other failures:
// "Claude sign-in expired; sign in again" (the token is refused), "Claude refresh unavailable",
// "Claude login changed during refresh" (nothing is written), `verified_profile`'s and `save`'s.
std::expected<jsonio::Json, Fail> refresh(const Source& source, const jsonio::Json& credential,
                                          const std::string& uuid, std::int64_t now, bool allowed);

// The reset-credit instants of a usage reply ("reset_credits") and the Fable reset-credit instants
// ("fable_reset_credits"); each a list of ISO texts, Unix seconds or {"resets_at"} objects.
struct Resets {
  std::vector<std::int64_t> resets;
  std::vector<std::int64_t> fable;
};
Resets resets(const jsonio::Json& usage);

// The windows of a usage reply (or of a status line's "rate_limits"): "five_hour" as "5-hour",
// "seven_day" as "7-day" and every "seven_day_<model>" as "7-day <Model>", each with the percent
// left (100 minus "utilization" or "used_percentage") and its reset; "Quota response unavailable"
// when there is none.
std::expected<std::vector<Win>, Fail> windows(const jsonio::Json& usage);

// The small rules of a direct fetch.
namespace fetch {
inline constexpr const char* PROFILE_IDENTITY_UNAVAILABLE = "Claude profile identity unavailable";
inline constexpr const char* CREDENTIALS_UNAVAILABLE = "Claude credentials unavailable";
// A refresh is due when "claudeAiOauth.expiresAt" (ms) is missing or less than 60 s ahead.
bool needs_refresh(const jsonio::Json& credential, std::int64_t now);
// A profile counts only when its /account/uuid is `uuid`.
bool profile_matches(const jsonio::Json& profile, const std::string& uuid);
// The plan tier of a profile: a Claude organisation type with its rate-limit tier ("Max 20x",
// "Pro", "Team", ...), else "Free" when the account has neither Max nor Pro, else none.
std::optional<std::string> tier(const jsonio::Json& profile);
}  // namespace fetch

// What a direct read found: the windows, reset credits and tier, and the Fable reset credits.
struct Usage {
  Fetched fetched;
  std::vector<std::int64_t> fable_resets;
  std::optional<jsonio::Json> credential;  // the refreshed login, when a refresh happened
};

// The usage part of a direct fetch, once the login is found (`stored`) and the account UUID it must
// prove is known: settles a pending identity, refreshes an expiring login (only when
// `refresh_allowed`), reads the usage (refreshing once more on "Claude login expired"), then the
// profile for the tier. A verification (refresh not allowed) checks the profile first when the
// login is not about to expire.
std::expected<Usage, Fail> read(const Stored& stored, const std::string& uuid, std::int64_t now,
                                bool refresh_allowed);

}  // namespace quota::claude_direct
