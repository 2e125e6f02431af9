/*
 * Converts the store's records to and from JSON. Most functions hand the value to the generic
 * record codec, which follows the bindings declared in the header, so the layout of a record is
 * changed there. Hand-written rules remain for UUID members, which are normalised as they are
 * read, and for the configuration, which has an alias and an array form.
 */
#include "core/notify/store_json.h"

#include "core/codec.h"

namespace notify::store {

namespace {

using jsonio::Json;
namespace record = jsonio::record;

template <class T>
Result<T> read(const Json& value) {
  return record::read<T>(value, {record::Messages::by_key_brief, ""});
}

}  // namespace

// A value that is not a string fails with the string codec's own error, and text that does not
// parse names the key. `out` is assigned only after both checks, so a failed read leaves it as it
// was.
record::Status UuidText::read(const Json& value, std::string& out, const record::Where& at) {
  std::string text;
  if (auto r = record::Codec<std::string>::read(value, text, at); !r) return r;
  auto id = codec::parse_uuid(text);
  if (!id) return std::unexpected("invalid UUID for `" + std::string(at.key) + "`");
  out = codec::format_uuid(*id);
  return {};
}

// Must list the same keys as the `Register` binding, the flattened settings included; a member
// added there has to be added here by hand.
const std::initializer_list<std::string_view> REGISTER_KEYS = {
    "id", "deviceFp", "keyId", "key", "alertToken", "activityToken", "revokeHash", "alerts", "activeOnly",
    "activeUntil", "needsYou", "done", "errors", "quota", "liveActivities", "quietHours", "quietStartMinute",
    "quietEndMinute", "timeZone"};
const std::initializer_list<std::string_view> PRESENCE_KEYS = {
    "id", "deviceFp", "alerts", "activeOnly", "activeUntil", "needsYou", "done", "errors", "quota",
    "liveActivities", "quietHours", "quietStartMinute", "quietEndMinute", "timeZone"};
// Holds both spellings of the URL, since `config_from_json` accepts either.
const std::initializer_list<std::string_view> CONFIG_KEYS = {"relayURL", "relayUrl", "adminToken"};

Json to_json(const Config& c) { return record::write(c); }
Json to_json(const Grant& g) { return record::write(g); }
Json to_json(const Push& p) { return record::write(p); }
Json to_json(const Pending& p) { return record::write(p); }
Json to_json(const Registration& r) { return record::write(r); }

// Starts from the built-in URL and no token, and overwrites only what is given. In the array form
// `[]` keeps both defaults and `["u", null]` sets only the URL, while a null URL is an error.
Result<Config> config_from_json(const Json& value, bool allow_array) {
  Config c{relay_url(), std::nullopt};
  if (allow_array && value.is_array()) {
    if (value.size() > 2) return bad("invalid length: expected at most 2 elements");
    if (value.size() >= 1) {
      if (!value[0].is_string()) return bad("invalid type for `relayURL`");
      c.relay_url = value[0].get<std::string>();
    }
    if (value.size() == 2 && !value[1].is_null()) {
      if (!value[1].is_string()) return bad("invalid type for `adminToken`");
      c.admin_token = value[1].get<std::string>();
    }
    return c;
  }
  const record::Where top{record::Messages::by_key_brief, ""};
  if (value.is_object()) {
    // The alias is read into `c` before the bound members; `relayURL` may be absent, so the codec
    // then leaves that value alone. Both spellings together are refused, even with equal values.
    const Json* alias = record::find_member(value, "relayUrl");
    if (alias != nullptr && value.contains("relayURL")) return bad("duplicate field `relayURL`");
    if (alias != nullptr)
      if (auto r = record::Codec<std::string>::read(*alias, c.relay_url, {top.messages, "relayUrl"}); !r)
        return std::unexpected(r.error());
  }
  if (auto r = record::Codec<Config>::read(value, c, top); !r) return std::unexpected(r.error());
  return c;
}

Result<Grant> grant_from_json(const Json& value) { return read<Grant>(value); }
Result<Push> push_from_json(const Json& value) { return read<Push>(value); }
Result<Pending> pending_from_json(const Json& value) { return read<Pending>(value); }
Result<Register> register_from_json(const Json& value) { return read<Register>(value); }
Result<Presence> presence_from_json(const Json& value) { return read<Presence>(value); }

}  // namespace notify::store
