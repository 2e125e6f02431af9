/*
 * Keeps phone registrations as small JSON files and matches them with a push relay over HTTP.
 * `register_phone` checks the input, takes the id's grant lock and lets `exchange` put the
 * registration at the relay and write the grant; `presence` later rewrites the grant's settings
 * under the same lock. Removal runs in two steps: `mark_unregistered` turns the grant into a
 * pending revocation under the lock, then `delivery::pending_revoke` tells the relay after the
 * lock is released. Shared state lives in the files, so a grant is loaded after its lock is taken.
 */
#include "core/notify/store.h"

#include <sys/file.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <system_error>

#include <date/tz.h>

#include "core/fsutil/atomic.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/lock.h"
#include "core/fsutil/read.h"
#include "core/http/client.h"
#include "core/jsonio.h"
#include "core/machine/devices.h"
#include "core/machine/devices_adopt.h"
#include "core/machine/identity.h"
#include "core/codec.h"
#include "core/notify/store/delivery.h"
#include "core/notify/store_json.h"
#include "core/paths.h"

namespace notify::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* DEFAULT_RELAY = "https://push.vossaline.dev/";
// The longest registration reply taken: an id and a sender secret need far less.
constexpr std::size_t MAX_REGISTRATION = 1024;

// The records of the folder are a few hundred bytes: the largest, a queued push, carries one
// encrypted display of at most 2300 bytes in Base64. A file beyond this is not one of them.
constexpr std::size_t MAX_RECORD = 64 * 1024;

// A failure names the file it is about: the folder may hold files nobody here wrote.
template <class T, class Read>
Result<T> load_with(const fs::path& path, Read read) {
  auto named = [&](const std::string& error) { return bad(path.string() + ": " + error); };
  auto text = fsutil::read_regular(path, MAX_RECORD);
  if (!text) return bad(fsutil::describe(path, text.error()));
  auto value = jsonio::parse(*text);
  if (!value) return named(value.error());
  auto record = read(*value);
  if (!record) return named(record.error());
  return record;
}

// The grant of a registration; a registration without one is unknown here.
std::unexpected<std::string> unknown(std::string_view id) { return bad("unknown registration " + std::string(id)); }

// Tells a missing grant from one that is there but cannot be read; in the second case the load
// error stands. Callers hold the grant lock, so a writer that takes it cannot step in between the
// load and the check.
Result<Grant> registration(std::string_view id) {
  auto grant = load_grant(grant_path(id));
  std::error_code ec;
  if (!grant && !fs::exists(grant_path(id), ec) && !ec) return unknown(id);
  return grant;
}

template <class T>
Result<void> save_json(const fs::path& path, const T& record) {
  return private_write(path, jsonio::compact(to_json(record)));
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An https URL with a host, an optional port, the path "/" (or none) and nothing else.
bool relay_url_valid(std::string_view url) {
  constexpr std::string_view SCHEME = "https://";
  if (url.size() < SCHEME.size()) return false;
  for (std::size_t i = 0; i < SCHEME.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != SCHEME[i]) return false;
  url.remove_prefix(SCHEME.size());
  // Cuts the authority at the first path, query or fragment mark. What follows may only be a
  // single slash.
  std::size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (!(rest.empty() || rest == "/")) return false;
  if (authority.find('@') != std::string_view::npos || authority.empty()) return false;
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    for (char c : host)
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
  } else {
    // The first colon splits host from port, so "a:80:90" gives the port "80:90", which the digit
    // check below refuses.
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    for (char c : host)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  }
  if (authority.find(':') != std::string_view::npos && authority.front() != '[' && port.empty()) return true;
  if (!port.empty()) {
    // Five digits keep the value at 99999 or less, so it cannot overflow before the range check;
    // 65535 passes and 65536 does not.
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535) return false;
  }
  return true;
}

std::int64_t now_secs() { return delivery::unix_now(); }

// The registration exchange, run under the registration's grant lock.
Result<Registration> exchange(const Register& input, const Config& config, const std::string& sender) {
  const std::string& id = input.id;
  // Asked before and after the relay call, which can take up to 10 s and during which the device
  // may be removed. The revoked marker is looked at again because `register_phone` saw it before
  // it held the lock.
  auto still_paired = [&]() -> Result<bool> {
    std::error_code ec;
    if (fs::exists(revoked_path(id), ec)) return false;
    return paired(input.device_fp);
  };
  auto before = still_paired();
  if (!before) return std::unexpected(before.error());
  if (!*before) return bad("device removed during registration");

  std::uint64_t seq = 0;
  std::error_code ec;
  // A repeat registration may bring new tokens, settings and a new key, but not another device.
  // With the same key id the key must be the same and the sequence goes on: a grant at 41 stays at
  // 41. With a new key id it starts from 0.
  if (fs::exists(grant_path(id), ec)) {
    auto old = load_grant(grant_path(id));
    if (!old) return std::unexpected(old.error());
    if (old->device_fp != input.device_fp) return bad("registration identity mismatch");
    if (old->key_id == input.key_id) {
      if (old->key != input.key) return bad("key id reused with another key");
      seq = old->seq;
    }
  }

  jsonio::Json body = jsonio::Json::object();
  body["activityToken"] = input.activity_token ? jsonio::Json(*input.activity_token) : jsonio::Json(nullptr);
  body["alertToken"] = input.alert_token;
  body["revokeHash"] = input.revoke_hash;
  body["sender"] = sender;
  const std::string url = endpoint(config.relay_url, id);
  auto reply = relay_send("PUT", url, config.admin_token.value_or(""), jsonio::compact(body), true, MAX_REGISTRATION);
  if (!reply) return bad("relay unavailable");
  if (reply->status != 200 && reply->status != 201) return bad("relay rejected registration");
  // The body must be whole and within the cap before it is parsed, since `relay_send` returns a
  // cut or broken body together with a good status.
  if (!reply->body_read || reply->body.size() > MAX_REGISTRATION) return bad("invalid relay response");
  auto value = jsonio::parse(reply->body);
  if (!value) return bad(value.error());
  // `contains` is asked first because `[]` on a mutable JSON object would insert a null under a
  // missing key.
  const jsonio::Json* secret = value->is_object() && value->contains("secret") ? &(*value)["secret"] : nullptr;
  if (secret == nullptr || !secret->is_string()) return bad("relay omitted sender secret");
  const jsonio::Json* reply_id = value->contains("id") ? &(*value)["id"] : nullptr;
  auto secret_bytes = codec::base64url_decode(secret->get<std::string>());
  if (reply_id == nullptr || !reply_id->is_string() || reply_id->get<std::string>() != id || !secret_bytes ||
      secret_bytes->size() != 32)
    return bad("invalid relay registration");

  Grant grant;
  grant.id = id;
  grant.device_fp = input.device_fp;
  grant.key_id = input.key_id;
  grant.key = input.key;
  grant.relay_url = config.relay_url;
  grant.secret = secret->get<std::string>();
  grant.alerts = input.alerts;
  grant.active_only = input.active_only;
  grant.active_until = input.active_until;
  grant.settings = input.settings;
  grant.activity = input.activity_token.has_value();
  grant.seq = seq;

  // The relay holds the registration by now. When the pairing has gone or the grant cannot be
  // saved, it is withdrawn, and the withdrawal is written to disk before it is sent, so a failed
  // DELETE leaves a file for `retry_revokes`. If that write fails too, one direct DELETE is tried.
  auto after = still_paired();
  if (!after) return std::unexpected(after.error());
  if (*after && save(grant_path(id), grant)) {
    // A push queued before belongs to the grant just replaced. A failed removal can be ignored,
    // since `due_push` drops a push whose secret differs from the grant's.
    fs::remove(push_path(id), ec);
    // A withdrawal still pending for this id at this relay named the registration this one
    // has just replaced there: sent now, it would take the new one away.
    if (auto old = load_pending(pending_path(id)); old && endpoint(old->relay_url, id) == url)
      fs::remove(pending_path(id), ec);
    return Registration{id, config.relay_url, grant.secret, sender};
  }
  // The relay accepted a registration that cannot be kept: withdraw it at once.
  if (save(pending_path(id), Pending{id, config.relay_url, grant.secret}))
    (void)delivery::pending_revoke(id);
  else
    (void)relay_send("DELETE", url, grant.secret);
  return bad("device removed during registration");
}

}  // namespace

Result<void> Settings::validate() const {
  try {
    (void)date::locate_zone(time_zone);
  } catch (const std::exception&) {
    return bad("invalid time zone");
  }
  // Minutes count from midnight, so 0 to 1439 are valid. Start and end are not compared: the
  // defaults, 1320 and 480, run from 22:00 over midnight to 8:00.
  if (quiet_start_minute >= 1440 || quiet_end_minute >= 1440) return bad("invalid quiet hours");
  return {};
}

std::string relay_url() { return DEFAULT_RELAY; }

fs::path folder() { return paths::data_dir() / "notify"; }
fs::path config_path() { return folder() / "config.json"; }
fs::path grant_path(std::string_view id) { return folder() / (std::string(id) + ".json"); }
fs::path push_path(std::string_view id) { return folder() / (std::string(id) + ".push"); }
fs::path pending_path(std::string_view id) { return folder() / (std::string(id) + ".revoke"); }
fs::path revoked_path(std::string_view id) { return folder() / (std::string(id) + ".revoked"); }
fs::path lock_path(std::string_view id) { return folder() / (std::string(id) + ".lock"); }

Result<void> private_write(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return bad("invalid notify path");
  if (auto made = fsutil::make_private_dir(parent); !made) return bad(made.error().message());
  if (auto written = fsutil::atomic_write(path, bytes, 0600); !written) return bad(written.error().message());
  return {};
}

Result<Grant> load_grant(const fs::path& path) { return load_with<Grant>(path, grant_from_json); }
Result<Push> load_push(const fs::path& path) { return load_with<Push>(path, push_from_json); }
Result<Pending> load_pending(const fs::path& path) { return load_with<Pending>(path, pending_from_json); }
Result<void> save(const fs::path& path, const Grant& grant) { return save_json(path, grant); }
Result<void> save(const fs::path& path, const Push& push) { return save_json(path, push); }
Result<void> save(const fs::path& path, const Pending& pending) { return save_json(path, pending); }
Result<void> save(const fs::path& path, const Config& config) { return save_json(path, config); }

// `flock` ties the lock to the open file, so a caller that takes the same id again while holding
// it would wait for itself. Functions that take the lock, such as `mark_unregistered`, must
// therefore be called without it.
Result<GrantLock> GrantLock::take(std::string_view id) {
  if (auto made = fsutil::make_private_dir(folder()); !made) return bad(made.error().message());
  auto fd = fsutil::FileLock::open(lock_path(id), 0600);
  if (!fd) return bad(fsutil::error_text(lock_path(id), fd.error()));
  int rc;
  do rc = ::flock(fd->get(), LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return bad("grant lock unavailable");
  return GrantLock(std::move(*fd));
}

// A missing file is the normal first state and gives the built-in relay. A file that is there but
// does not parse is an error, so a damaged configuration does not silently switch relays.
Result<Config> config() {
  std::error_code ec;
  if (!fs::exists(config_path(), ec)) return Config{relay_url(), std::nullopt};
  return load_with<Config>(config_path(), [](const jsonio::Json& v) { return config_from_json(v); });
}

Result<void> configure(const Config& config) {
  bool ok = relay_url_valid(config.relay_url);
  if (config.admin_token) {
    const std::string& t = *config.admin_token;
    ok = ok && t.size() >= 32 && t.size() <= 256;
    for (char c : t) ok = ok && token_char(c);
  }
  if (!ok) return bad("invalid relay configuration");
  return save(config_path(), config);
}

bool token_valid(std::string_view text) {
  if (text.size() < 64 || text.size() > 512 || text.size() % 2 != 0) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A base with and without its final slash gives the same URL, which `exchange` relies on when it
// compares a pending revocation's endpoint with its own.
std::string endpoint(std::string_view relay, std::string_view id) {
  while (!relay.empty() && relay.back() == '/') relay.remove_suffix(1);
  return std::string(relay) + "/v1/devices/" + std::string(id);
}

Result<RelayReply> relay_send(std::string method, std::string url, std::string bearer, std::string body, bool json,
                              std::size_t body_cap) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (!bearer.empty()) request.headers.emplace_back("Authorization", "Bearer " + bearer);
  if (json) request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  request.timeout = std::chrono::seconds(10);
  std::optional<long> status;
  RelayReply reply;
  // The head's arrival is what makes a reply. With a cap of 0 the callback then stops the
  // transfer, so callers that need just the status do not wait for a body.
  request.on_head = [&](const http::Response& head) {
    status = head.status;
    return body_cap > 0;
  };
  // The body is cut by the callback, one byte past the cap, never failed for its length.
  request.max_body = std::numeric_limits<std::size_t>::max();
  request.on_body = [&](std::string_view chunk) {
    // The buffer holds at most the cap when this runs, so the subtraction cannot wrap. With a cap
    // of 1024 and 1000 bytes stored, a chunk of 100 adds 25: the total of 1025 ends the transfer
    // and shows that the body was too long.
    reply.body.append(chunk.substr(0, body_cap + 1 - reply.body.size()));
    return reply.body.size() <= body_cap;
  };
  auto sent = http::send(request);
  if (!status) return bad("relay unavailable");
  reply.status = *status;
  // After the head, an error can only be the body's.
  reply.body_read = sent.has_value();
  return reply;
}

Result<bool> paired(std::string_view fp) {
  auto devices = machine::devices::devices();
  if (!devices) return bad(devices.error().message());
  for (const auto& device : *devices)
    if (device.fp == fp && machine::devices::adopt::active(device)) return true;
  return false;
}

Result<std::string> sender_id() {
  auto id = machine::id();
  if (!id) return bad("machine id unavailable");
  return codec::hex(codec::sha256(*id).substr(0, 16));
}

Result<Registration> register_phone(const Register& input) {
  auto is_paired = paired(input.device_fp);
  if (!is_paired) return std::unexpected(is_paired.error());
  if (!*is_paired) return bad("device is not paired or is revoking");
  auto sender = sender_id();
  if (!sender) return std::unexpected(sender.error());
  std::error_code ec;
  if (fs::exists(revoked_path(input.id), ec)) return bad("registration id was revoked");
  if (auto valid = input.settings.validate(); !valid) return std::unexpected(valid.error());
  auto key = codec::base64_decode(input.key);
  if (!key) return bad("invalid key");
  auto hash = codec::base64url_decode(input.revoke_hash);
  // The lease may end at most 300 s ahead: at time 1000 an `active_until` of 1300 passes and 1301
  // is refused. 0 is valid, a negative value is not.
  if (key->size() != 32 || !token_valid(input.alert_token) ||
      (input.activity_token && !token_valid(*input.activity_token)) || !hash || hash->size() != 32 ||
      input.active_until < 0 || input.active_until > now_secs() + 300)
    return bad("invalid registration");
  auto cfg = config();
  if (!cfg) return std::unexpected(cfg.error());
  auto lock = GrantLock::take(input.id);
  if (!lock) return std::unexpected(lock.error());
  return exchange(input, *cfg, *sender);
}

Result<void> presence(const Presence& input) {
  auto is_paired = paired(input.device_fp);
  if (!is_paired) return std::unexpected(is_paired.error());
  if (!*is_paired || input.active_until < 0 || input.active_until > now_secs() + 300)
    return bad("invalid device or lease");
  if (auto valid = input.settings.validate(); !valid) return std::unexpected(valid.error());
  // An id without a grant is answered without the grant lock, whose file would stay behind
  // for every unknown id a phone names.
  std::error_code ec;
  if (!fs::exists(grant_path(input.id), ec) && !ec) return unknown(input.id);
  auto lock = GrantLock::take(input.id);
  if (!lock) return std::unexpected(lock.error());
  // Loaded only now because the grant may have changed or gone while the lock was waited for.
  auto grant = registration(input.id);
  if (!grant) return std::unexpected(grant.error());
  if (grant->device_fp != input.device_fp) return bad("device mismatch");
  grant->alerts = input.alerts;
  grant->active_only = input.active_only;
  grant->active_until = input.active_until;
  grant->settings = input.settings;
  return save(grant_path(input.id), *grant);
}

Result<void> mark_unregistered(std::string_view id, std::string_view fp) {
  // An id with neither a grant nor a pending revocation has nothing to mark: it is answered
  // without the grant lock, whose file would stay behind for every unknown id asked for.
  std::error_code grant_ec, pending_ec;
  if (!fs::exists(grant_path(id), grant_ec) && !grant_ec && !fs::exists(pending_path(id), pending_ec) && !pending_ec)
    return unknown(id);
  auto lock = GrantLock::take(id);
  if (!lock) return std::unexpected(lock.error());
  auto grant = registration(id);
  std::error_code ec;
  // No grant but a pending revocation means the marking was done before, so a repeat succeeds.
  if (!grant) {
    if (fs::exists(pending_path(id), ec)) return {};
    return std::unexpected(grant.error());
  }
  if (grant->device_fp != fp) return bad("device mismatch");
  // The order matters. The grant's secret is needed to revoke at the relay, so the pending record
  // is written before the grant goes. The grant goes last, so after a failure in between the call
  // can be repeated in full.
  if (auto saved = save(pending_path(id), Pending{std::string(id), grant->relay_url, grant->secret}); !saved)
    return saved;
  if (auto marked = private_write(revoked_path(id), "revoked"); !marked) return marked;
  // A push that cannot be removed is no error: `due_push` sees the marker and tries again.
  fs::remove(push_path(id), ec);
  ec.clear();
  fs::remove(grant_path(id), ec);
  if (ec) return bad(ec.message());
  return {};
}

// The lock is released when `mark_unregistered` returns, so the relay is called without it. If the
// relay fails, the phone is already unregistered here and the pending file waits for
// `retry_revokes`.
Result<void> unregister(std::string_view id, std::string_view fp) {
  if (auto marked = mark_unregistered(id, fp); !marked) return marked;
  return delivery::pending_revoke(id);
}

// Goes on after a failure, so that one unreachable relay does not keep the device's other grants
// alive. `grants` returns copies, so removing files here does not disturb the loop.
Result<void> revoke_device(std::string_view fp) {
  auto all = delivery::grants();
  if (!all) return std::unexpected(all.error());
  bool failed = false;
  for (const Grant& grant : *all) {
    if (grant.device_fp != fp) continue;
    if (!mark_unregistered(grant.id, fp) || !delivery::pending_revoke(grant.id)) failed = true;
  }
  if (failed) return bad("push revocation pending");
  return {};
}

bool has_pending_revoke() {
  std::error_code ec;
  // A missing folder sets `ec`, which skips the loop and gives false.
  for (fs::directory_iterator it(folder(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name.extension() == ".revoke" && !name.stem().empty() && name.stem() != ".revoke") return true;
  }
  return false;
}

}  // namespace notify::store
