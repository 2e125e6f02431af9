// The secrets registry: `<data dir>/secrets/registry.json`, a private JSON array of the stored
// secrets' records, read once at start-up. A registry that cannot be trusted leaves the broker
// without storage rather than guessing.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include "core/secrets/state.h"

namespace secrets::registry {

// Creates the data directory and, when missing, its `secrets` folder (made 0700 at once), then
// checks the folder with `private_entry`. Error: "storage_unavailable".
std::expected<void, std::string> ensure();

std::filesystem::path path();

// Success when the entry (not followed if a link) is no symbolic link, is a folder (`folder`)
// or a regular file, belongs to the effective user and grants nothing to group or others.
std::expected<void, std::string> private_entry(const std::filesystem::path& path, bool folder);

// The registry load: the records in file order; an empty list when there is no registry file;
// none ("no storage") when anything fails: `ensure`, a registry that is not private, not
// readable, over 65536 bytes, not a JSON array of records, over 200 records, a bad record or a
// repeated id. The file is opened without following links and checked again on the open
// descriptor. Writes and prints nothing.
std::optional<std::vector<state::Secret>> load();

// Writes the list as the registry (compact, mode 0600, atomically). A registry file that exists
// but is not private is never overwritten. Error: "storage_unavailable" (also over 65536 bytes).
std::expected<void, std::string> save(const std::vector<state::Secret>& list);

// The keyring item's data: "QS01", id, provider code, version (big-endian), allowed-operations
// bits, project length and project, then the value.
std::string envelope(const state::Secret& record, std::string_view value, const std::vector<Operation>& allowed);

struct Credential {
  std::string value;
  std::vector<Operation> allowed;
  std::uint64_t version = 0;
  Credential() = default;
  Credential(const Credential&) = default;
  Credential& operator=(const Credential&) = default;
  ~Credential();  // wipes the value
};

// Checks item data against its record and, when given, that the operation is allowed. Every
// path that reads an item goes through here: an item that does not fit its record (another id,
// provider or project, reserved bits, an allowed operation of another provider, a value that is
// not UTF-8) is "storage_mismatch"; an operation whose bit is clear is "permission_required".
std::expected<Credential, std::string> credential(const state::Secret& record, std::string_view data,
                                                  std::optional<Operation> operation);

// Whether the text is a UUID (hyphenated, simple, braced or "urn:uuid:" form).
bool uuid_text(std::string_view text);

// The same over bytes already read (for the checks after the read).
std::optional<std::vector<state::Secret>> parse(std::string_view bytes);

}  // namespace secrets::registry

namespace secrets::keychain {

inline constexpr std::string_view service = "dev.oru.tamberly.secret-broker.v1";

// The item's data (1..65536 bytes), none when there is no item. Errors: "invalid_input" (an
// account with a NUL byte), "storage_unavailable" (locked or unreachable keyring, bad data).
std::expected<std::optional<std::string>, std::string> read(std::string_view account);
// Adds or replaces the item, and reads it back: a write the store did not keep fails. Errors:
// "invalid_input" (over 65536 bytes, NUL in the account), "storage_unavailable".
std::expected<void, std::string> write(std::string_view account, std::string_view data);
// Removes the item; failures are reported so that a caller can put its record back.
std::expected<void, std::string> remove(std::string_view account);

// Overwrites a text's bytes before it is released.
void wipe(std::string& text);

}  // namespace secrets::keychain
