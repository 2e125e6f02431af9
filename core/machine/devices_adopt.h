// Adoption: registering a device whose managed line already stands in this machine's
// `authorized_keys` (installed there by the Mac that paired it), and deciding whether a
// registered device counts as present here.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/machine/devices.h"

namespace machine::devices::adopt {

// Registers or updates the device of `pubkey` under `name`, marked `adopted_local`, once its
// managed line is found in "$HOME/.ssh/authorized_keys"; returns the record as saved.
std::expected<Device, mulvo::Error> adopt_local(std::string_view pubkey, std::string_view name);

// Not while revoking; always for a device paired here; for an adopted one only while its managed
// line is still in this machine's authorized_keys.
bool active(const Device& device);

// Whether an adopted device's admission here is known to be over, so that its phone's
// registrations may go: it is being removed, its key cannot stand for its fingerprint, or this
// user's authorized_keys is not there or was read and holds no managed line for it. A file that
// cannot be read (or is not UTF-8), HOME unset or a fingerprint that cannot be taken tell
// nothing: false, as always for a device paired here. Where `active` is false for a device
// this is not true of, it is only unknown whether its line still stands.
bool ended(const Device& device);

// Whether `text` holds a managed line (`restrict,from="..."`, ssh-ed25519, the key data,
// "vossaline:<fp>", a name) for this key and fingerprint.
bool managed_line(std::string_view text, std::string_view pubkey, std::string_view fp);

// This user's authorized_keys text, read through a cache that follows the file's stamp. Nothing
// when HOME is unset or empty, or the file cannot be read as UTF-8.
std::optional<std::string> read_authorized_keys();

}  // namespace machine::devices::adopt
