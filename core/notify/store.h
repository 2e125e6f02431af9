// The notification store: the `notify` folder of the data directory, shared through its files
// and locks by every process of the system (the `notify` commands, the watcher of either program
// and device removal). It holds
//
//   config.json      the relay configuration (`Config`)
//   <id>.json        one phone registration (`Grant`), <id> a lower-case hyphenated UUID
//   <id>.push        the registration's one queued push (`Push`)
//   <id>.revoke      a relay revocation not yet confirmed (`Pending`)
//   <id>.revoked     "revoked": the id may never be registered again
//   <id>.lock        the grant lock of the registration
//   watch.lock       the watcher's single-instance lock
//
// Every file but the locks is compact JSON written with mode 0600 by atomic replace; lock files
// and markers are never deleted. Changes to a registration's files run under its grant lock,
// which is waited for without a time limit; an operation holds at most one grant lock, and the
// process's delivery claim set (notify/watch/delivery.h) is always taken before it.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fsutil/fd.h"

namespace notify {

// Every failure of the notification system is one sentence, shown as it is.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> bad(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace notify

namespace notify::store {

struct Config {
  std::string relay_url;
  std::optional<std::string> admin_token;

  bool operator==(const Config&) const = default;
};

// A phone's alert settings; their keys stand among the keys of the record that holds them.
struct Settings {
  bool needs_you = true;
  bool done = true;
  bool errors = true;
  bool quota = true;
  bool live_activities = true;
  bool quiet_hours = false;
  std::uint16_t quiet_start_minute = 1320;
  std::uint16_t quiet_end_minute = 480;
  std::string time_zone = "UTC";

  bool operator==(const Settings&) const = default;

  // "invalid time zone" for a zone the system database does not know (checked first), then
  // "invalid quiet hours" when a quiet minute is 1440 or more.
  Result<void> validate() const;
};

struct Grant {
  std::string id;         // lower-case hyphenated UUID; also the file name
  std::string device_fp;  // the paired device's fingerprint
  std::string key_id;     // lower-case hyphenated UUID of the phone's payload key
  std::string key;        // standard Base64 of the 32-byte payload key
  std::string relay_url;  // the relay base URL the registration was made with
  std::string secret;     // the relay's sender secret: bearer of pushes and of the revocation
  bool alerts = false;
  bool active_only = false;
  std::int64_t active_until = 0;
  Settings settings;
  bool activity = false;  // a live-activity token was registered
  std::uint64_t seq = 0;  // the last sequence number used

  bool operator==(const Grant&) const = default;
};

struct Push {
  std::string id;
  std::string relay_url;
  std::string secret;
  std::string body;  // the complete compact JSON request body
  std::uint8_t attempts = 0;
  std::int64_t retry_at = 0;

  bool operator==(const Push&) const = default;
};

struct Pending {
  std::string id;
  std::string relay_url;
  std::string secret;

  bool operator==(const Pending&) const = default;
};

// What a registration answers the phone.
struct Registration {
  std::string id;
  std::string relay_url;
  std::string secret;
  std::string sender;  // 32 lower-case hex digits naming this Mac
};

struct Register {
  std::string id;
  std::string device_fp;
  std::string key_id;
  std::string key;
  std::string alert_token;
  std::optional<std::string> activity_token;
  std::string revoke_hash;
  bool alerts = false;
  bool active_only = false;
  std::int64_t active_until = 0;
  Settings settings;
};

struct Presence {
  std::string id;
  std::string device_fp;
  bool alerts = false;
  bool active_only = false;
  std::int64_t active_until = 0;
  Settings settings;
};

// The built-in relay base URL, used while no configuration is stored.
std::string relay_url();

std::filesystem::path folder();
std::filesystem::path config_path();
// "<id>.json", ".push", ".revoke", ".revoked", ".lock" in the folder; nothing touches the disk.
std::filesystem::path grant_path(std::string_view id);
std::filesystem::path push_path(std::string_view id);
std::filesystem::path pending_path(std::string_view id);
std::filesystem::path revoked_path(std::string_view id);
std::filesystem::path lock_path(std::string_view id);

// Creates the parent folder (and ancestors), makes it 0700 and replaces the file atomically with
// mode 0600.
// "invalid notify path" for a path without a parent; otherwise the system's error text.
Result<void> private_write(const std::filesystem::path& path, std::string_view bytes);

Result<Grant> load_grant(const std::filesystem::path& path);
Result<Push> load_push(const std::filesystem::path& path);
Result<Pending> load_pending(const std::filesystem::path& path);
Result<void> save(const std::filesystem::path& path, const Grant& grant);
Result<void> save(const std::filesystem::path& path, const Push& push);
Result<void> save(const std::filesystem::path& path, const Pending& pending);
Result<void> save(const std::filesystem::path& path, const Config& config);

// A held grant lock: the registration's lock file, open and exclusively locked; closing it
// releases the lock.
class GrantLock {
 public:
  // Creates the folder and the lock file (0600) and waits for the lock. The system's text when
  // the folder or the file cannot be made; "grant lock unavailable" when the lock call fails.
  static Result<GrantLock> take(std::string_view id);

 private:
  explicit GrantLock(fsutil::Fd fd) : fd_(std::move(fd)) {}
  fsutil::Fd fd_;
};

// The configuration in force: the stored one, else the built-in relay without admin token.
Result<Config> config();
// Checks and stores the relay configuration: an https URL with a host, an optional port, the
// path "/" and nothing else; an admin token of 32 to 256 letters, digits, "-" or "_". Anything
// else is "invalid relay configuration".
Result<void> configure(const Config& config);

// 64 to 512 hexadecimal digits, an even number of them.
bool token_valid(std::string_view text);
// The relay base URL without trailing "/", "/v1/devices/" and the id.
std::string endpoint(std::string_view relay, std::string_view id);
// What the relay answered: its status, and as much of its body as the exchange asked for.
struct RelayReply {
  long status = 0;
  // At most `body_cap` + 1 bytes: one byte more than the cap tells that the body was longer.
  std::string body;
  // False when the body broke off, or the time ran out, before its end or the cap was reached.
  bool body_read = true;
};

// One relay exchange with the relay's client settings: a fresh connection, 10 s for the whole
// exchange, no redirects; every HTTP status is a reply. The status decides: the body is read up
// to `body_cap` bytes (with 0, not at all: the exchange ends with the reply's head), so a long,
// slow or broken body never turns a status into a failure. "relay unavailable" when no reply
// head arrived (no connection, TLS failure, time-out).
Result<RelayReply> relay_send(std::string method, std::string url, std::string bearer, std::string body = {},
                              bool json = false, std::size_t body_cap = 0);

// Whether a device of this fingerprint is paired and active; the device registry's error text
// when it cannot be read.
Result<bool> paired(std::string_view fp);

// This Mac's sender id: the first 16 bytes of SHA-256 of the machine id, in hex.
Result<std::string> sender_id();

// Registers a paired phone with the relay and stores its grant.
Result<Registration> register_phone(const Register& input);
// Refreshes a live grant's alert settings and presence lease.
Result<void> presence(const Presence& input);
// Marks a registration unregistered: its revocation is recorded as pending, the marker
// written, its push and grant removed. An id with neither a grant nor a pending revocation is
// "unknown registration <id>", and nothing is written for it.
Result<void> mark_unregistered(std::string_view id, std::string_view fp);
// `mark_unregistered`, then the revocation request to the relay.
Result<void> unregister(std::string_view id, std::string_view fp);
// Unregisters every registration of the device; "push revocation pending" when some
// revocation could not be completed.
Result<void> revoke_device(std::string_view fp);
// Whether some `<id>.revoke` waits in the folder.
bool has_pending_revoke();

}  // namespace notify::store
