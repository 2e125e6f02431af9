// Host-key pins: the fingerprint text ("SHA256:" and unpadded Base64 of the SHA-256 of the key
// blob) that identifies a machine everywhere in the system. For another machine's key it equals
// the id that machine reports about itself.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/machine/catalogue.h"

namespace machine {

// The pin of a catalogue machine: this machine's id for "local", else derived from its fleet
// entry's host key and kept per (id, target) for 600 s. Nothing when it cannot be determined.
std::optional<std::string> host_pin(const Machine& machine);

// The pin of a "<type> <base64 blob> [comment]" key text; nothing when the blob is not Base64.
std::optional<std::string> pin_of_key(std::string_view key_text);

}  // namespace machine
