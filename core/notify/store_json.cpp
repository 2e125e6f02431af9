#include "notify/store_json.h"

#include <limits>

#include "codec.h"

namespace notify::store {

namespace {

using jsonio::Json;

// Reads the members of one object; the first failure is kept.
class Fields {
 public:
  explicit Fields(const Json& object) : obj_(object) {}

  const Json* find(const char* key) const {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }

  template <class T>
  void required(const char* key, T& out) {
    if (!error_.empty()) return;
    const Json* v = find(key);
    if (v == nullptr) {
      error_ = std::string("missing field `") + key + "`";
      return;
    }
    read(key, *v, out);
  }

  template <class T>
  void optional(const char* key, T& out) {
    if (!error_.empty()) return;
    if (const Json* v = find(key)) read(key, *v, out);
  }

  // Absent and null both leave the value empty.
  void nullable(const char* key, std::optional<std::string>& out) {
    if (!error_.empty()) return;
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    std::string s;
    read(key, *v, s);
    out = std::move(s);
  }

  void uuid(const char* key, std::string& out) {
    std::string text;
    required(key, text);
    if (!error_.empty()) return;
    auto id = codec::parse_uuid(text);
    if (!id)
      error_ = std::string("invalid UUID for `") + key + "`";
    else
      out = codec::format_uuid(*id);
  }

  void settings(Settings& s) {
    optional("needsYou", s.needs_you);
    optional("done", s.done);
    optional("errors", s.errors);
    optional("quota", s.quota);
    optional("liveActivities", s.live_activities);
    optional("quietHours", s.quiet_hours);
    optional("quietStartMinute", s.quiet_start_minute);
    optional("quietEndMinute", s.quiet_end_minute);
    optional("timeZone", s.time_zone);
  }

  Result<void> result() const {
    if (!error_.empty()) return bad(error_);
    return {};
  }

 private:
  void type_error(const char* key) { error_ = std::string("invalid type for `") + key + "`"; }

  void read(const char* key, const Json& v, std::string& out) {
    if (!v.is_string()) return type_error(key);
    out = v.get<std::string>();
  }
  void read(const char* key, const Json& v, bool& out) {
    if (!v.is_boolean()) return type_error(key);
    out = v.get<bool>();
  }
  template <class I>
    requires std::is_integral_v<I>
  void read(const char* key, const Json& v, I& out) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > std::uint64_t(std::numeric_limits<I>::max())) return type_error(key);
      out = I(n);
    } else if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        return type_error(key);
      } else {
        if (n < std::int64_t(std::numeric_limits<I>::min()) || n > std::int64_t(std::numeric_limits<I>::max()))
          return type_error(key);
        out = I(n);
      }
    } else {
      type_error(key);
    }
  }

  const Json& obj_;
  std::string error_;
};

void put_settings(Json& j, const Settings& s) {
  j["needsYou"] = s.needs_you;
  j["done"] = s.done;
  j["errors"] = s.errors;
  j["quota"] = s.quota;
  j["liveActivities"] = s.live_activities;
  j["quietHours"] = s.quiet_hours;
  j["quietStartMinute"] = s.quiet_start_minute;
  j["quietEndMinute"] = s.quiet_end_minute;
  j["timeZone"] = s.time_zone;
}

Result<void> need_object(const Json& value) {
  if (!value.is_object()) return bad("invalid type: expected an object");
  return {};
}

}  // namespace

const std::initializer_list<std::string_view> REGISTER_KEYS = {
    "id", "deviceFp", "keyId", "key", "alertToken", "activityToken", "revokeHash", "alerts", "activeOnly",
    "activeUntil", "needsYou", "done", "errors", "quota", "liveActivities", "quietHours", "quietStartMinute",
    "quietEndMinute", "timeZone"};
const std::initializer_list<std::string_view> PRESENCE_KEYS = {
    "id", "deviceFp", "alerts", "activeOnly", "activeUntil", "needsYou", "done", "errors", "quota",
    "liveActivities", "quietHours", "quietStartMinute", "quietEndMinute", "timeZone"};
const std::initializer_list<std::string_view> CONFIG_KEYS = {"relayURL", "relayUrl", "adminToken"};

Json to_json(const Config& c) {
  Json j = Json::object();
  j["relayURL"] = c.relay_url;
  j["adminToken"] = c.admin_token ? Json(*c.admin_token) : Json(nullptr);
  return j;
}

Json to_json(const Grant& g) {
  Json j = Json::object();
  j["id"] = g.id;
  j["deviceFp"] = g.device_fp;
  j["keyId"] = g.key_id;
  j["key"] = g.key;
  j["relayUrl"] = g.relay_url;
  j["secret"] = g.secret;
  j["alerts"] = g.alerts;
  j["activeOnly"] = g.active_only;
  j["activeUntil"] = g.active_until;
  put_settings(j, g.settings);
  j["activity"] = g.activity;
  j["seq"] = g.seq;
  return j;
}

Json to_json(const Push& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["relay_url"] = p.relay_url;
  j["secret"] = p.secret;
  j["body"] = p.body;
  j["attempts"] = p.attempts;
  j["retry_at"] = p.retry_at;
  return j;
}

Json to_json(const Pending& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["relay_url"] = p.relay_url;
  j["secret"] = p.secret;
  return j;
}

Json to_json(const Registration& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["relayURL"] = r.relay_url;
  j["secret"] = r.secret;
  j["sender"] = r.sender;
  return j;
}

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
  if (auto ok = need_object(value); !ok) return std::unexpected(ok.error());
  if (value.contains("relayURL") && value.contains("relayUrl")) return bad("duplicate field `relayURL`");
  Fields f(value);
  f.optional(value.contains("relayURL") ? "relayURL" : "relayUrl", c.relay_url);
  f.nullable("adminToken", c.admin_token);
  if (auto ok = f.result(); !ok) return std::unexpected(ok.error());
  return c;
}

Result<Grant> grant_from_json(const Json& value) {
  if (auto ok = need_object(value); !ok) return std::unexpected(ok.error());
  Grant g;
  Fields f(value);
  f.uuid("id", g.id);
  f.required("deviceFp", g.device_fp);
  f.uuid("keyId", g.key_id);
  f.required("key", g.key);
  f.required("relayUrl", g.relay_url);
  f.required("secret", g.secret);
  f.required("alerts", g.alerts);
  f.required("activeOnly", g.active_only);
  f.required("activeUntil", g.active_until);
  f.settings(g.settings);
  f.optional("activity", g.activity);
  f.required("seq", g.seq);
  if (auto ok = f.result(); !ok) return std::unexpected(ok.error());
  return g;
}

Result<Push> push_from_json(const Json& value) {
  if (auto ok = need_object(value); !ok) return std::unexpected(ok.error());
  Push p;
  Fields f(value);
  f.uuid("id", p.id);
  f.required("relay_url", p.relay_url);
  f.required("secret", p.secret);
  f.required("body", p.body);
  f.optional("attempts", p.attempts);
  f.optional("retry_at", p.retry_at);
  if (auto ok = f.result(); !ok) return std::unexpected(ok.error());
  return p;
}

Result<Pending> pending_from_json(const Json& value) {
  if (auto ok = need_object(value); !ok) return std::unexpected(ok.error());
  Pending p;
  Fields f(value);
  f.uuid("id", p.id);
  f.required("relay_url", p.relay_url);
  f.required("secret", p.secret);
  if (auto ok = f.result(); !ok) return std::unexpected(ok.error());
  return p;
}

Result<Register> register_from_json(const Json& value) {
  if (auto ok = need_object(value); !ok) return std::unexpected(ok.error());
  Register r;
  Fields f(value);
  f.uuid("id", r.id);
  f.required("deviceFp", r.device_fp);
  f.uuid("keyId", r.key_id);
  f.required("key", r.key);
  f.required("alertToken", r.alert_token);
  f.nullable("activityToken", r.activity_token);
  f.required("revokeHash", r.revoke_hash);
  f.required("alerts", r.alerts);
  f.required("activeOnly", r.active_only);
  f.required("activeUntil", r.active_until);
  f.settings(r.settings);
  if (auto ok = f.result(); !ok) return std::unexpected(ok.error());
  return r;
}

Result<Presence> presence_from_json(const Json& value) {
  if (auto ok = need_object(value); !ok) return std::unexpected(ok.error());
  Presence p;
  Fields f(value);
  f.uuid("id", p.id);
  f.required("deviceFp", p.device_fp);
  f.required("alerts", p.alerts);
  f.required("activeOnly", p.active_only);
  f.required("activeUntil", p.active_until);
  f.settings(p.settings);
  if (auto ok = f.result(); !ok) return std::unexpected(ok.error());
  return p;
}

}  // namespace notify::store
