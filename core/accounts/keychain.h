// Keychain items: the only code that reads, writes and deletes generic-password items, and the
// naming of the items that hold saved logins.
//
// The item functions (`accounts::keychain`) check item names and payload sizes, honour
// VOSSALINE_KEYCHAIN, read every write back before it counts as done, and report failures as an
// `accounts::Error` with the user's sentence ("Keychain is locked", of the kind keychain_locked;
// "Keychain write failed", ...). The saved-login functions (`accounts::service`, `secret`,
// `save_secret`, `delete_secret`) name a saved login's item "<provider>:<alias>" under the service
// `accounts::service` and pass the same errors on.
//
// Nothing here holds a lock or keeps state; callers that change saved logins hold accounts.lock.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/error.h"
#include "core/accounts/store.h"
#include "core/jsonio_fwd.h"

namespace accounts::keychain {

// The largest payload written: 1 MiB.
inline constexpr std::size_t max_payload = 1024 * 1024;
// The largest payload accepted on reading: 2 MiB.
inline constexpr std::size_t max_read = 2 * 1024 * 1024;

// The keychain named by VOSSALINE_KEYCHAIN, read afresh on every call: nullopt when the variable
// is unset, empty or not UTF-8; the error "Unsupported VOSSALINE_KEYCHAIN path" when it holds a
// double quote, a backslash or a newline.
std::expected<std::optional<std::string>, std::string> keychain();

// Whether `name` may name an item to write: not empty, and only ASCII letters and digits, blank,
// ".", "_", ":" and "-".
bool safe(std::string_view name);

// The item's payload, or nullopt when there is no such item. Errors: "Keychain unavailable",
// "Keychain is locked", "Keychain read failed" (also for a payload over `max_read` bytes), and
// that of `keychain()`.
std::expected<std::optional<std::string>, Error> read(std::string_view service,
                                                      std::string_view account);

// As `read`, parsed as one JSON value; a payload that is not JSON is "Keychain item is unreadable".
std::expected<std::optional<jsonio::Json>, Error> read_json(std::string_view service, std::string_view account);

// Creates or replaces the item; on success it holds exactly `payload`. Errors, in the order
// checked: "Unsupported Keychain item name", "Keychain payload too large" (over `max_payload`),
// that of `keychain()`, then "Keychain unavailable", "Keychain is locked" or "Keychain write
// failed" (also when reading the item back does not give `payload`).
std::expected<void, Error> write(std::string_view service, std::string_view account,
                                 std::string_view payload);

// As `write`, with the value's compact JSON text.
std::expected<void, Error> write_json(std::string_view service, std::string_view account, const jsonio::Json& value);

// Deletes the item; a missing item is success. Errors: that of `keychain()`, "Keychain
// unavailable", "Keychain is locked", "Keychain delete failed".
std::expected<void, Error> remove(std::string_view service, std::string_view account);

}  // namespace accounts::keychain

namespace accounts {

// The service of saved-login items: "Vossaline" when VOSSALINE_HOME is unset or empty; otherwise
// "Vossaline", a blank and the lower-case hex of the bytes of that folder's canonical path, so
// two data directories never share saved logins. A relative folder that cannot be resolved is
// taken against the current folder; if that cannot be read: "Quillmore data dir unavailable".
std::expected<std::string, Error> service();

// The item account of a saved login: "<provider>:<alias>", for example "codex:work".
std::string secret_account(Agent provider, std::string_view alias);

// The saved login of (provider, alias). No item: "Saved <provider> login <alias> is missing from
// the Keychain", with a hint to remove and re-add the alias when VOSSALINE_HOME is set.
std::expected<jsonio::Json, Error> secret(Agent provider, std::string_view alias);

// Writes (or replaces) the saved login of (provider, alias).
std::expected<void, Error> save_secret(Agent provider, std::string_view alias, const jsonio::Json& value);

// Deletes the saved login of (provider, alias); a missing one is success.
std::expected<void, Error> delete_secret(Agent provider, std::string_view alias);

}  // namespace accounts
