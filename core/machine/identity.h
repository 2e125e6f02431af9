// This machine's identity: the SHA-256 fingerprint of its SSH host key ("SHA256:..." as
// ssh-keygen prints it), its display label (the computer name) and the version text.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/machine/errors.h"

namespace machine {

struct Info {
  std::optional<std::string> id;  // absent when no host key could be read
  std::string label;
  std::string version;

  bool operator==(const Info&) const = default;
};

inline constexpr const char* VERSION = "0.0.1";

// The folder holding this machine's SSH host keys: `VOSSALINE_SSH_DIR` when set and not empty,
// else "/etc/ssh". The identity, this Mac's fleet entry and the pairing offer all read the
// host key from here, so the pin a device is given equals the id this machine reports.
std::filesystem::path host_key_dir();

// The fingerprint of the first of the ed25519, ecdsa and rsa host keys in `folder` whose public
// key file holds a key of its type, computed in-process (the text `ssh-keygen -E sha256 -lf`
// prints for it).
std::optional<std::string> read_id(const std::filesystem::path& folder);

// This machine's id: read from `VOSSALINE_SSH_DIR` on every call when it is set, otherwise from
// "/etc/ssh" once per process (an absent id is remembered too).
std::optional<std::string> id();

// The computer name, trimmed, first character upper-cased; "This Mac" when it cannot be read.
// Computed once per process.
std::string local_label();

// id, label and the version "0.0.1".
Info info();

}  // namespace machine
