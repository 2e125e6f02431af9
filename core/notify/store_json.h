// JSON forms of the store's records. Grants, pushes, pending revocations and the relay
// configuration are written compact with their keys in a fixed order; readers take the keys
// they know (settings keys optional with their defaults) and ignore the others. A reader's error
// names the member: "missing field `seq`", "invalid type for `alerts`".
#pragma once
#include <string>

#include "jsonio.h"
#include "notify/store.h"

namespace notify::store {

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
