// JSON forms of the store's records. Grants, pushes, pending revocations and the relay
// configuration are written compact with their keys in a fixed order; readers take the keys
// they know (settings keys optional with their defaults) and ignore the others. A reader's error
// names the member: "missing field `seq`", "invalid type for `alerts`", "invalid UUID for `id`".
#pragma once
#include <string>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/notify/store.h"

namespace notify::store {

// A member holding a UUID: read in any form the codec parses, kept lower-case hyphenated.
struct UuidText {
  static jsonio::Json write(const std::string& id) { return id; }
  static jsonio::record::Status read(const jsonio::Json& value, std::string& out, const jsonio::record::Where& at);
};

inline auto json_binding(std::type_identity<Settings>) {
  using namespace jsonio::record;
  return binding<Settings>("an object", by_key_brief,
      member("needsYou", &Settings::needs_you, may_be_absent),
      member("done", &Settings::done, may_be_absent),
      member("errors", &Settings::errors, may_be_absent),
      member("quota", &Settings::quota, may_be_absent),
      member("liveActivities", &Settings::live_activities, may_be_absent),
      member("quietHours", &Settings::quiet_hours, may_be_absent),
      member("quietStartMinute", &Settings::quiet_start_minute, may_be_absent),
      member("quietEndMinute", &Settings::quiet_end_minute, may_be_absent),
      member("timeZone", &Settings::time_zone, may_be_absent));
}

// The URL read from "relayUrl" too, by `config_from_json`.
inline auto json_binding(std::type_identity<Config>) {
  using namespace jsonio::record;
  return binding<Config>("an object", by_key_brief,
      member("relayURL", &Config::relay_url, may_be_absent),
      member("adminToken", &Config::admin_token, optional));
}

inline auto json_binding(std::type_identity<Grant>) {
  using namespace jsonio::record;
  return binding<Grant>("an object", by_key_brief,
      member_as<UuidText>("id", &Grant::id),
      member("deviceFp", &Grant::device_fp),
      member_as<UuidText>("keyId", &Grant::key_id),
      member("key", &Grant::key),
      member("relayUrl", &Grant::relay_url),
      member("secret", &Grant::secret),
      member("alerts", &Grant::alerts),
      member("activeOnly", &Grant::active_only),
      member("activeUntil", &Grant::active_until),
      flattened(&Grant::settings),
      member("activity", &Grant::activity, may_be_absent),
      member("seq", &Grant::seq));
}

inline auto json_binding(std::type_identity<Push>) {
  using namespace jsonio::record;
  return binding<Push>("an object", by_key_brief,
      member_as<UuidText>("id", &Push::id),
      member("relay_url", &Push::relay_url),
      member("secret", &Push::secret),
      member("body", &Push::body),
      member("attempts", &Push::attempts, may_be_absent),
      member("retry_at", &Push::retry_at, may_be_absent));
}

inline auto json_binding(std::type_identity<Pending>) {
  using namespace jsonio::record;
  return binding<Pending>("an object", by_key_brief,
      member_as<UuidText>("id", &Pending::id),
      member("relay_url", &Pending::relay_url),
      member("secret", &Pending::secret));
}

inline auto json_binding(std::type_identity<Registration>) {
  using namespace jsonio::record;
  return binding<Registration>("an object", by_key_brief,
      member("id", &Registration::id),
      member("relayURL", &Registration::relay_url),
      member("secret", &Registration::secret),
      member("sender", &Registration::sender));
}

inline auto json_binding(std::type_identity<Register>) {
  using namespace jsonio::record;
  return binding<Register>("an object", by_key_brief,
      member_as<UuidText>("id", &Register::id),
      member("deviceFp", &Register::device_fp),
      member_as<UuidText>("keyId", &Register::key_id),
      member("key", &Register::key),
      member("alertToken", &Register::alert_token),
      member("activityToken", &Register::activity_token, optional),
      member("revokeHash", &Register::revoke_hash),
      member("alerts", &Register::alerts),
      member("activeOnly", &Register::active_only),
      member("activeUntil", &Register::active_until),
      flattened(&Register::settings));
}

inline auto json_binding(std::type_identity<Presence>) {
  using namespace jsonio::record;
  return binding<Presence>("an object", by_key_brief,
      member_as<UuidText>("id", &Presence::id),
      member("deviceFp", &Presence::device_fp),
      member("alerts", &Presence::alerts),
      member("activeOnly", &Presence::active_only),
      member("activeUntil", &Presence::active_until),
      flattened(&Presence::settings));
}

jsonio::Json to_json(const Config& config);
jsonio::Json to_json(const Grant& grant);
jsonio::Json to_json(const Push& push);
jsonio::Json to_json(const Pending& pending);
jsonio::Json to_json(const Registration& registration);

// The configuration also reads "relayUrl" for "relayURL"; a missing URL is the built-in one.
// The command line's form also accepts the array [url, token].
Result<Config> config_from_json(const jsonio::Json& value, bool allow_array = false);
Result<Grant> grant_from_json(const jsonio::Json& value);
Result<Push> push_from_json(const jsonio::Json& value);
Result<Pending> pending_from_json(const jsonio::Json& value);
Result<Register> register_from_json(const jsonio::Json& value);
Result<Presence> presence_from_json(const jsonio::Json& value);

// The keys each reader knows (for the check of repeated members).
extern const std::initializer_list<std::string_view> REGISTER_KEYS;
extern const std::initializer_list<std::string_view> PRESENCE_KEYS;
extern const std::initializer_list<std::string_view> CONFIG_KEYS;

}  // namespace notify::store
