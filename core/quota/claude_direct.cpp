/*
 * Turns one stored Claude login into usage figures. A caller gets a Stored from `source`, which
 * picks the store and settles an interrupted refresh, and passes it to `read`, which checks the
 * account, exchanges tokens when due, then fetches usage and profile. Failures travel as Fail
 * values whose text also steers control flow: "Claude login expired" and CREDENTIALS_UNAVAILABLE
 * are compared as strings, so rewording them at one end changes what happens. `refresh` writes the
 * login twice, first with the two markers and then without them. The spacing of usage requests is
 * state shared by the whole process.
 */
#include "core/quota/claude_direct_json.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "core/accounts/claude.h"
#include "core/accounts/keychain.h"
#include "core/codec.h"
#include "core/http/client.h"
#include "core/quota/files.h"
#include "core/quota/output.h"

namespace quota::claude_direct {

namespace {

using jsonio::Json;

constexpr const char* DEFAULT_API = "https://api.anthropic.com";
constexpr const char* DEFAULT_AUTH = "https://console.anthropic.com";
// Replaces both default addresses, since `api_base` and `refresh` read the same variable; a test
// server therefore has to answer the token path as well as the usage and profile paths.
constexpr const char* API_OVERRIDE = "QUILLMORE_CLAUDE_API_URL";
constexpr const char* TOKEN_PATH = "/v1/oauth/token";
// Claude Code's public OAuth client, whose tokens the profiles hold.
constexpr const char* CLIENT_ID = "9d1c250a-e61b-44d9-88ed-5944d1962f5e";
// Both markers sit at the top level of the credential, beside "claudeAiOauth", not inside it.
constexpr const char* PENDING = "_mulvoIdentityPending";
constexpr const char* PREVIOUS = "_mulvoPreviousRefreshHash";
constexpr auto USAGE_SPACING = std::chrono::seconds(5);
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(20);

// Guards LAST_USAGE and stays locked during the wait in `request`, so threads that ask for usage
// together queue up and leave one by one.
std::mutex USAGE_MU;
// Empty until the first usage request, which therefore does not wait. The steady clock keeps the
// spacing right when the wall clock is set.
std::optional<std::chrono::steady_clock::time_point> LAST_USAGE;

// Builds a failure with no retry instant and the rate-limited flag off; the 429 branch of
// `request` fills in those two itself.
Fail fail(std::string message) { return Fail{std::move(message), std::nullopt, false}; }

std::string sha256_hex(std::string_view text) { return codec::hex(codec::sha256(text)); }

// Takes the whole credential and gives an empty text when any level is missing or of the wrong
// type. Callers have to treat empty as "no token", not as a value to compare.
std::string refresh_token_of(const Json& credential) {
  if (!credential.is_object()) return {};
  auto oauth = credential.find("claudeAiOauth");
  if (oauth == credential.end() || !oauth->is_object()) return {};
  auto token = oauth->find("refreshToken");
  return token != oauth->end() && token->is_string() ? token->get<std::string>() : std::string();
}

// Takes the inner "claudeAiOauth" object, unlike `refresh_token_of`, which takes the whole
// credential.
std::string access_token_of(const Json& oauth) {
  auto token = oauth.find("accessToken");
  return token != oauth.end() && token->is_string() ? token->get<std::string>() : std::string();
}

// The name becomes the account of a Keychain item. The cast to unsigned char is needed because
// isalnum is undefined for negative char values.
bool safe_user(const std::string& user) {
  if (user.empty()) return false;
  for (char c : user)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// The stored login, or none when nothing is stored.
std::expected<std::optional<Json>, Fail> read_stored(const Source& source) {
  if (source.file) {
    auto text = files::read(*source.file, 1u << 20);
    // A file that cannot be read counts as nothing stored, while text that is not a JSON object is
    // a failure. The callers treat these two outcomes differently.
    if (!text) return std::optional<Json>();
    auto parsed = jsonio::parse(*text);
    if (!parsed || !parsed->is_object()) return std::unexpected(fail(fetch::CREDENTIALS_UNAVAILABLE));
    return std::optional<Json>(std::move(*parsed));
  }
  auto item = accounts::keychain::read_json(source.service, source.account);
  // The Keychain's own message is passed on here, so this failure does not equal
  // CREDENTIALS_UNAVAILABLE when a caller compares texts.
  if (!item) return std::unexpected(fail(item.error().message()));
  if (*item && !(*item)->is_object()) return std::unexpected(fail(fetch::CREDENTIALS_UNAVAILABLE));
  return std::move(*item);
}

// The journal item that holds a refreshed login until it is saved where it belongs.
struct Journal {
  std::string service;
  std::string account;
};

// None when there is no service name of our own; `refresh` and `source` then work without a
// journal. The folder key in the account keeps the journals of different profiles apart.
std::optional<Journal> journal_of(const Source& source) {
  auto service = accounts::service();
  if (!service) return std::nullopt;
  return Journal{*service, "claude-refresh:" + folder_key(source.config_dir)};
}

// A count above ten thousand million would be seconds past the year 2286, where no reset is
// due: it is one in milliseconds (the unit of a status line's other times), read as such. The
// usage readers draw the same line between seconds and milliseconds.
constexpr std::int64_t MAX_SECONDS = 10'000'000'000;

// 1,760,000,000 is returned as it is, and 1,760,000,000,000 becomes 1,760,000,000. The limit
// itself, 10,000,000,000, still counts as seconds.
std::optional<std::int64_t> in_seconds(std::optional<std::int64_t> count) {
  if (count && *count > MAX_SECONDS) return *count / 1000;
  return count;
}

std::optional<std::int64_t> instant(const Json& v) {
  // A count above what a signed 64-bit number holds is no time, not one wrapped round to 1969.
  if (v.is_number_unsigned()) {
    // The JSON library's integer test is also true for unsigned numbers, so this branch has to
    // come before it or the range check would be skipped.
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return in_seconds(static_cast<std::int64_t>(u));
  }
  if (v.is_number_integer()) return in_seconds(v.get<std::int64_t>());
  if (v.is_number_float()) return in_seconds(whole(v.get<double>()));
  if (v.is_string()) return output::parse_iso(v.get<std::string>());
  // The member is read by the same rules, so it may be a number, an ISO text or another such
  // object.
  if (v.is_object()) {
    auto at = v.find("resets_at");
    if (at != v.end()) return instant(*at);
  }
  return std::nullopt;
}

// A missing or mistyped list gives an empty result, not a failure, and entries that hold no
// readable time are dropped. Order and duplicates are kept.
std::vector<std::int64_t> instants(const Json& usage, const char* key) {
  std::vector<std::int64_t> out;
  if (!usage.is_object()) return out;
  auto list = usage.find(key);
  if (list == usage.end() || !list->is_array()) return out;
  for (const Json& e : *list)
    if (auto at = instant(e)) out.push_back(*at);
  return out;
}

std::string window_label(std::string_view key) {
  if (key == "five_hour") return "5-hour";
  if (key == "seven_day") return "7-day";
  // Any other key must begin with "seven_day_": substr throws on a key shorter than that prefix.
  // `windows` lets through no other keys.
  std::string_view model = key.substr(std::string_view("seven_day_").size());
  std::string label = "7-day";
  bool start = true;
  for (char c : model) {
    if (c == '_') {
      start = true;
      continue;
    }
    // The space is added with the first letter of a word, not at the underscore, so doubled or
    // trailing underscores leave no stray spaces: "seven_day_a__b" becomes "7-day A B".
    if (start) {
      label += ' ';
      c = char(std::toupper(static_cast<unsigned char>(c)));
      start = false;
    }
    label += c;
  }
  return label;
}

// Works on its own copy, so the caller's credential keeps its markers. Erasing an absent key does
// nothing, but the credential must be an object.
Json without_markers(Json credential) {
  credential.erase(PENDING);
  credential.erase(PREVIOUS);
  return credential;
}

}  // namespace

std::string folder_key(const std::filesystem::path& config_dir) {
  // The path's text is hashed as given, so two spellings of one folder give two keys. The Keychain
  // item and the journal are found again only when the spelling stays the same.
  return sha256_hex(config_dir.string()).substr(0, 8);
}

std::expected<Stored, Fail> source(const std::filesystem::path& config_dir) {
  Source src;
  src.config_dir = config_dir;
  std::filesystem::path file = config_dir / ".credentials.json";
  std::error_code ec;
  // A failed existence check reads as false through the error code and leads to the Keychain
  // branch instead of throwing.
  if (std::filesystem::exists(file, ec)) {
    src.file = file;
  } else {
    const char* user = std::getenv("USER");
    if (!user || !safe_user(user)) return std::unexpected(fail("Unsupported macOS account name for Keychain access"));
    src.service = "Claude Code-credentials-" + folder_key(config_dir);
    src.account = user;
  }

  auto stored = read_stored(src);
  if (!stored) return std::unexpected(stored.error());

  // A refresh whose result never reached the store: finish it when the store still holds the
  // refresh token that the exchange used up, drop it when the store has moved on. While nothing
  // is stored it stays: the journal may be the only copy of a login whose old token is used up.
  if (auto journal = journal_of(src); journal && *stored) {
    auto pending = accounts::keychain::read_json(journal->service, journal->account);
    // A journal that is absent or cannot be read is left alone, and the stored login is used as it
    // is.
    if (pending && *pending) {
      const Json& saved = **pending;
      // The journal names the used-up token by its hash. A match means the store still holds the
      // token from before the exchange; a different token means the store was updated since.
      bool behind =
          saved.is_object() && saved.contains(PREVIOUS) && saved[PREVIOUS] == sha256_hex(refresh_token_of(**stored));
      if (behind) {
        // Returning here skips the removal below, so after a failed save the journal remains for
        // another try. The journalled login goes in with its markers, which leaves the identity
        // check to `read`.
        if (auto done = save(src, saved); !done) return std::unexpected(done.error());
        *stored = saved;
      }
      (void)accounts::keychain::remove(journal->service, journal->account);
    }
  }
  if (!*stored) return std::unexpected(fail(fetch::CREDENTIALS_UNAVAILABLE));
  return Stored{std::move(src), std::move(**stored)};
}

std::expected<Json, Fail> oauth(const Json& credential) {
  // The index below has no fallback for a missing key, so it relies on `validate` having accepted
  // the credential first.
  if (!credential.is_object() || !accounts::claude::validate(credential))
    return std::unexpected(fail("Claude login needs attention"));
  return credential["claudeAiOauth"];
}

std::expected<std::string, Fail> api_base() {
  auto base = http::base_url(API_OVERRIDE, DEFAULT_API);
  if (!base) return std::unexpected(fail(base.error()));
  return *base;
}

std::expected<Json, Fail> request(const std::string& url, const std::string& token, std::int64_t now) {
  // Matched as a part of the URL because the usage path is followed by a query. Profile requests
  // are not spaced.
  if (url.find("/api/oauth/usage") != std::string::npos) {
    std::lock_guard lock(USAGE_MU);
    auto t = std::chrono::steady_clock::now();
    // With the last usage request 2 s ago, this sleeps for the remaining 3 s.
    if (LAST_USAGE && t - *LAST_USAGE < USAGE_SPACING) std::this_thread::sleep_for(*LAST_USAGE + USAGE_SPACING - t);
    // The clock is read again after the sleep, so the spacing is measured between starts. The lock
    // ends with this block, before the request is sent, so a slow reply does not hold up other
    // threads.
    LAST_USAGE = std::chrono::steady_clock::now();
  }
  http::Request req;
  req.url = url;
  req.timeout = REQUEST_TIMEOUT;
  req.headers = {{"Authorization", "Bearer " + token},
                 {"Accept", "application/json"},
                 {"anthropic-beta", "oauth-2025-04-20"}};
  auto got = http::send(req);
  if (!got) return std::unexpected(fail("Claude API unreachable"));
  // `read` compares this exact text to decide whether to refresh.
  if (got->status == 401) return std::unexpected(fail("Claude login expired"));
  if (got->status == 429) {
    // Stays empty when the reply has no Retry-After header; the failure is still flagged as rate
    // limited.
    std::optional<std::int64_t> retry;
    if (auto after = got->header("retry-after")) retry = http::retry_after(*after, now);
    return std::unexpected(Fail{"Claude rate limited", retry, true});
  }
  if (got->status < 200 || got->status > 299)
    return std::unexpected(fail("Claude request failed (HTTP " + std::to_string(got->status) + ")"));
  auto parsed = jsonio::parse(got->body);
  if (!parsed) return std::unexpected(fail("Claude reply unreadable"));
  return std::move(*parsed);
}

std::expected<Json, Fail> verified_profile(const std::string& token, const std::string& uuid,
                                           std::int64_t now) {
  auto base = api_base();
  if (!base) return std::unexpected(base.error());
  auto profile = request(*base + PROFILE_PATH, token, now);
  if (!profile) return std::unexpected(profile.error());
  if (!fetch::profile_matches(*profile, uuid)) return std::unexpected(fail("Claude profile identity changed"));
  return std::move(*profile);
}

std::expected<void, Fail> still_current(const Source& source, const Json& credential) {
  auto stored = read_stored(source);
  if (!stored || !*stored) return std::unexpected(fail(fetch::CREDENTIALS_UNAVAILABLE));
  // Only refresh tokens are compared, so a changed access token, expiry or marker does not count
  // as a different login.
  std::string have = refresh_token_of(**stored);
  // Without the test for empty, two logins that both lack a refresh token would pass as the same
  // one.
  if (have.empty() || have != refresh_token_of(credential))
    return std::unexpected(fail("Claude login changed during refresh"));
  return {};
}

// Overwrites whatever is there without comparing. The check that the store still holds the
// expected login is the caller's job and has to come just before.
std::expected<void, Fail> save(const Source& source, const Json& credential) {
  if (source.file) {
    if (!files::write_private(*source.file, jsonio::compact(credential)))
      return std::unexpected(fail("Claude credential update failed"));
    return {};
  }
  if (!accounts::keychain::write_json(source.service, source.account, credential))
    return std::unexpected(fail("Claude credential update failed"));
  return {};
}

std::expected<Json, Fail> refresh(const Source& source, const Json& credential, const std::string& uuid,
                                  std::int64_t now, bool allowed) {
  if (!allowed) return std::unexpected(fail("Claude login in use"));
  std::string old_refresh = refresh_token_of(credential);
  if (old_refresh.empty()) return std::unexpected(fail("Claude login needs attention"));
  // Checked before the exchange because the exchange uses up the refresh token; a login that has
  // already changed must not be spent.
  if (auto current = still_current(source, credential); !current) return std::unexpected(current.error());

  auto base = http::base_url(API_OVERRIDE, DEFAULT_AUTH);
  if (!base) return std::unexpected(fail(base.error()));
  http::Request req;
  req.method = "POST";
  req.url = *base + TOKEN_PATH;
  req.timeout = REQUEST_TIMEOUT;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  Json body = Json::object();
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = old_refresh;
  body["client_id"] = CLIENT_ID;
  req.body = jsonio::compact(body);
  auto got = http::send(req);
  if (!got) return std::unexpected(fail("Claude refresh unavailable"));
  // Parsed before the status is looked at, because the error branch needs the body too. An
  // unreadable body fails further down.
  auto reply = jsonio::parse(got->body);
  if (got->status == 400 || got->status == 401) {
    // A 401 counts as refused whatever the body says, a 400 only with the error "invalid_grant".
    // Other 400 replies are reported as unavailable, so the user is not told to sign in again.
    bool refused = got->status == 401 ||
                   (reply && reply->is_object() && reply->value("error", Json()) == "invalid_grant");
    return std::unexpected(fail(refused ? "Claude sign-in expired; sign in again" : "Claude refresh unavailable"));
  }
  if (got->status < 200 || got->status > 299 || !reply || !reply->is_object())
    return std::unexpected(fail("Claude refresh unavailable"));
  const Json& r = *reply;
  if (!r.contains("access_token") || !r["access_token"].is_string() || r["access_token"].get<std::string>().empty())
    return std::unexpected(fail("Claude refresh unavailable"));

  // Starting from the old credential keeps every member the reply does not mention, including the
  // refresh token when no new one is sent.
  Json next = credential;
  Json& oauth_obj = next["claudeAiOauth"];
  oauth_obj["accessToken"] = r["access_token"];
  if (r.contains("refresh_token") && r["refresh_token"].is_string() && !r["refresh_token"].get<std::string>().empty())
    oauth_obj["refreshToken"] = r["refresh_token"];
  if (r.contains("expires_in") && r["expires_in"].is_number()) {
    // A lifetime too large to make an expiry in milliseconds leaves the stored expiry as it was.
    double lifetime = r["expires_in"].get<double>();
    // At now = 1,760,000,000 a lifetime of 28,800 gives 1,760,028,800 s, stored as
    // 1,760,028,800,000 ms. The range test comes before the cast because converting an
    // out-of-range double to an integer is undefined; NaN fails it as well.
    std::int64_t at;
    if (lifetime > -9.2e18 && lifetime < 9.2e18 &&
        !__builtin_add_overflow(now, static_cast<std::int64_t>(lifetime), &at) &&
        !__builtin_mul_overflow(at, 1000, &at))
      oauth_obj["expiresAt"] = at;
  }
  if (r.contains("scope") && r["scope"].is_string()) {
    Json scopes = Json::array();
    std::string all = r["scope"].get<std::string>();
    for (size_t pos = 0; pos < all.size();) {
      size_t end = all.find(' ', pos);
      if (end == std::string::npos) end = all.size();
      // Repeated spaces produce empty pieces, which are skipped. A scope text with no words leaves
      // the stored list unchanged.
      if (end > pos) scopes.push_back(all.substr(pos, end - pos));
      pos = end + 1;
    }
    if (!scopes.empty()) oauth_obj["scopes"] = scopes;
  }
  next[PENDING] = true;
  next[PREVIOUS] = sha256_hex(old_refresh);

  // The old refresh token is used up now: keep the new login in the journal until it is saved.
  auto journal = journal_of(source);
  // The result is ignored on purpose of order: the save below is attempted whether or not the
  // journal could be written.
  if (journal) (void)accounts::keychain::write_json(journal->service, journal->account, next);
  auto drop_journal = [&] {
    if (journal) (void)accounts::keychain::remove(journal->service, journal->account);
  };

  // Compared with the old credential, since the store should not have changed while the exchange
  // was under way.
  if (auto current = still_current(source, credential); !current) {
    // A store that moved on makes the new login useless. One that could not be read this moment
    // may still hold the used-up token: the journal stays, for the next look at the store to
    // finish the refresh or drop it.
    if (current.error().message != fetch::CREDENTIALS_UNAVAILABLE) drop_journal();
    return std::unexpected(current.error());
  }
  // A failed save returns before the journal is dropped, so the new login can still be recovered
  // by `source`.
  if (auto saved = save(source, next); !saved) return std::unexpected(saved.error());
  drop_journal();

  std::string token = r["access_token"].get<std::string>();
  // The account is checked after the save, because the old token is already spent. When the check
  // fails, the stored login keeps its pending marker, and a later `read` that may refresh takes it
  // up again.
  if (auto profile = verified_profile(token, uuid, now); !profile) return std::unexpected(profile.error());
  Json settled = without_markers(next);
  // This time the store is compared with `next`, which the first save put there. Comparing with
  // the old credential would fail whenever the refresh token was replaced.
  if (auto current = still_current(source, next); !current) return std::unexpected(current.error());
  if (auto saved = save(source, settled); !saved) return std::unexpected(saved.error());
  return settled;
}

Resets resets(const Json& usage) {
  return Resets{instants(usage, "reset_credits"), instants(usage, "fable_reset_credits")};
}

std::expected<std::vector<Win>, Fail> windows(const Json& usage) {
  std::vector<Win> out;
  if (usage.is_object()) {
    // five_hour and seven_day first, then the model-scoped windows in the reply's order; each
    // taken as the reply's members are walked, not looked up again (a reply of many windows
    // would cost the square of its members).
    std::vector<std::pair<std::string_view, const Json*>> taken = {{"five_hour", nullptr}, {"seven_day", nullptr}};
    for (auto it = usage.begin(); it != usage.end(); ++it) {
      // The views and pointers collected in `taken` refer to the reply's own keys and values, so
      // `usage` must stay unchanged until the second loop is done.
      const std::string& k = it.key();
      // The length test skips a bare "seven_day_", which names no model.
      if (k == "five_hour") taken[0].second = &it.value();
      else if (k == "seven_day") taken[1].second = &it.value();
      else if (k.starts_with("seven_day_") && k.size() > 10) taken.emplace_back(k, &it.value());
    }
    for (const auto& [k, found] : taken) {
      if (found == nullptr || !found->is_object()) continue;
      const Json& w = *found;
      std::optional<double> used;
      // "utilization" wins when both are present. A value that is not a finite number is passed
      // over and the other name is tried; a window with neither is left out.
      for (const char* name : {"utilization", "used_percentage"}) {
        auto u = w.find(name);
        if (u != w.end() && u->is_number() && std::isfinite(u->get<double>())) {
          used = u->get<double>();
          break;
        }
      }
      if (!used) continue;
      Win win;
      win.label = window_label(k);
      // 37.5 used gives 62.5 left, 104 gives 0 and -3 gives 100.
      win.left = std::clamp(100.0 - *used, 0.0, 100.0);
      // A reset that cannot be read leaves the instant empty, but the window is still reported.
      if (auto at = w.find("resets_at"); at != w.end()) win.resets_at = instant(*at);
      out.push_back(std::move(win));
    }
  }
  if (out.empty()) return std::unexpected(fail("Quota response unavailable"));
  return out;
}

namespace fetch {

bool needs_refresh(const Json& credential, std::int64_t now) {
  if (!credential.is_object()) return true;
  auto oauth_it = credential.find("claudeAiOauth");
  if (oauth_it == credential.end() || !oauth_it->is_object()) return true;
  auto at = oauth_it->find("expiresAt");
  if (at == oauth_it->end() || !at->is_number()) return true;
  // At now = 1,000 the limit is 1,060,000 ms: an expiry of 1,059,999 is due, one of 1,060,000 is
  // not. Working in doubles avoids integer overflow for huge values.
  return at->get<double>() < double(now) * 1000.0 + 60'000.0;
}

bool profile_matches(const Json& profile, const std::string& uuid) {
  Json::json_pointer ptr("/account/uuid");
  // The pointer is tested before `at`, which throws when the path does not exist.
  if (!profile.is_object() || !profile.contains(ptr)) return false;
  const Json& v = profile.at(ptr);
  return v.is_string() && v.get<std::string>() == uuid;
}

std::optional<std::string> tier(const Json& profile) {
  if (!profile.is_object()) return std::nullopt;
  Json::json_pointer type_ptr("/organization/organization_type");
  if (profile.contains(type_ptr) && profile.at(type_ptr).is_string()) {
    std::string type = profile.at(type_ptr).get<std::string>();
    if (type == "claude_team" || type == "claude_max" || type == "claude_pro" || type == "claude_enterprise") {
      Json::json_pointer rate_ptr("/organization/rate_limit_tier");
      // A missing rate-limit tier is passed on as an empty text, so the organisation type alone
      // still reaches `plan`.
      std::string rate = profile.contains(rate_ptr) && profile.at(rate_ptr).is_string()
                             ? profile.at(rate_ptr).get<std::string>()
                             : std::string();
      // Cuts off the seven characters of "claude_", so "claude_max" is passed as "max".
      return accounts::claude::plan(rate, type.substr(7));
    }
  }
  Json::json_pointer max_ptr("/account/has_claude_max"), pro_ptr("/account/has_claude_pro");
  // Both flags must be present and false. When either is missing the tier stays unknown instead of
  // being shown as "Free".
  if (profile.contains(max_ptr) && profile.contains(pro_ptr) && profile.at(max_ptr) == false &&
      profile.at(pro_ptr) == false)
    return "Free";
  return std::nullopt;
}

}  // namespace fetch

std::expected<Usage, Fail> read(const Stored& stored, const std::string& uuid, std::int64_t now,
                                bool refresh_allowed) {
  Json credential = stored.credential;
  bool refreshed = false;
  auto base = api_base();
  if (!base) return std::unexpected(base.error());

  auto token_of = [](const Json& cred) -> std::expected<std::string, Fail> {
    auto o = oauth(cred);
    if (!o) return std::unexpected(o.error());
    return access_token_of(*o);
  };
  // Replaces the local credential, so a token taken out earlier is stale after this and has to be
  // fetched again with `token_of`.
  auto do_refresh = [&]() -> std::expected<void, Fail> {
    auto next = refresh(stored.source, credential, uuid, now, refresh_allowed);
    if (!next) return std::unexpected(next.error());
    credential = std::move(*next);
    refreshed = true;
    return {};
  };

  auto token = token_of(credential);
  if (!token) return std::unexpected(token.error());

  bool pending = credential.is_object() && credential.value(PENDING, Json()) == true;
  // Settling writes to the store, so a pending login is handled here only when refreshing is
  // allowed; otherwise it follows the ordinary branches below.
  if (refresh_allowed && pending) {
    // The markers may go only after the account is proven. An expired token cannot prove it, so
    // that case goes through `refresh`, which verifies the new token itself.
    auto profile = verified_profile(*token, uuid, now);
    if (!profile && profile.error().message == "Claude login expired") {
      if (auto r = do_refresh(); !r) return std::unexpected(r.error());
    } else if (!profile) {
      return std::unexpected(profile.error());
    } else {
      Json settled = without_markers(credential);
      if (auto current = still_current(stored.source, credential); !current) return std::unexpected(current.error());
      if (auto saved = save(stored.source, settled); !saved) return std::unexpected(saved.error());
      credential = std::move(settled);
      // The login just settled can still be close to its expiry, so the usual test is applied
      // before its token is spent on the usage request.
      if (fetch::needs_refresh(credential, now))
        if (auto r = do_refresh(); !r) return std::unexpected(r.error());
    }
  } else if (fetch::needs_refresh(credential, now)) {
    // No profile check is needed first, since `refresh` verifies the new token's account. When
    // refreshing is not allowed, the read ends here with "Claude login in use".
    if (auto r = do_refresh(); !r) return std::unexpected(r.error());
  } else {
    auto profile = verified_profile(*token, uuid, now);
    if (!profile && profile.error().message == "Claude login expired") {
      if (auto r = do_refresh(); !r) return std::unexpected(r.error());
    } else if (!profile) {
      return std::unexpected(profile.error());
    }
  }

  // Taken again because any of the branches above may have replaced the credential.
  token = token_of(credential);
  if (!token) return std::unexpected(token.error());
  auto usage = request(*base + USAGE_PATH, *token, now);
  // The `refreshed` flag limits a read to one exchange: a token that is refused straight after a
  // refresh is reported as a failure, not exchanged again.
  if (!usage && usage.error().message == "Claude login expired" && !refreshed) {
    if (auto r = do_refresh(); !r) return std::unexpected(r.error());
    token = token_of(credential);
    if (!token) return std::unexpected(token.error());
    usage = request(*base + USAGE_PATH, *token, now);
  }
  if (!usage) return std::unexpected(usage.error());

  Usage out;
  // This request serves the tier alone. If it fails or shows another account, the tier stays empty
  // and the usage is still returned.
  if (auto profile = request(*base + PROFILE_PATH, *token, now); profile && fetch::profile_matches(*profile, uuid))
    out.fetched.tier = fetch::tier(*profile);
  Resets r = resets(*usage);
  auto wins = windows(*usage);
  // Without a single readable window the whole read fails, even when reset credits were found.
  if (!wins) return std::unexpected(wins.error());
  out.fetched.windows = std::move(*wins);
  out.fetched.resets = std::move(r.resets);
  out.fable_resets = std::move(r.fable);
  // Set after an exchange, but not when only the markers were removed; the store has already been
  // updated in both cases.
  if (refreshed) out.credential = credential;
  return out;
}

}  // namespace quota::claude_direct
