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

#include "secrets/state.h"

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

// Whether the text is a UUID (hyphenated, simple, braced or "urn:uuid:" form).
bool uuid_text(std::string_view text);

// The same over bytes already read (for the checks after the read).
std::optional<std::vector<state::Secret>> parse(std::string_view bytes);

}  // namespace secrets::registry
