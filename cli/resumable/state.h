// The resumable transport's state on disk: each paired device's private folder under the data
// directory's `resumable` folder, the per-user control-socket folder under /tmp, private atomic
// writes, whole-file locks, the three JSON records (challenge, descriptor, pending) and the test
// that finds a device's helper alive.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fsutil/fd.h"

namespace resumable {

// 32 random bytes as 64 lowercase hexadecimal digits.
std::expected<std::string, std::string> random_hex();
// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Creates (0700) and checks "<data dir>/resumable/<sha256 hex of fp>"; a symbolic link at
// either level is refused with "resumable state directory is a symlink".
std::expected<std::filesystem::path, std::string> private_dir(std::string_view fp);
// "/tmp/quillmore-r-<euid>/<32 hex>.sock"; the folder is created (0700) and refused with
// "invalid control directory" when it is a link or belongs to another user.
std::expected<std::filesystem::path, std::string> control_path(std::string_view fp);
// Replaces the file atomically with mode 0600 (fsutil::atomic_write); the error is the system's
// text of the failing step.
std::expected<void, std::string> write_private(const std::filesystem::path& path, std::string_view bytes);
// The exclusive lock on a lock file (created, mode 0600), waiting for other holders.
std::expected<fsutil::Fd, std::string> lock(const std::filesystem::path& path);
// Whether the device is paired, active and lists this machine ("local") as enabled.
bool active(std::string_view fp);

struct Challenge {
  std::string nonce;
  std::uint64_t issued_at = 0;
  std::string generation;
  bool operator==(const Challenge&) const = default;
};

struct Descriptor {
  std::uint8_t version = 1;
  std::string host;
  std::uint16_t quic_port = 0;
  std::uint16_t wss_port = 0;
  std::string server_name = "quillmore-transport";
  std::string ca_pem;
  std::string token;
  std::string device_fp;
  std::string epoch;
  bool operator==(const Descriptor&) const = default;
};

struct Pending {
  Descriptor descriptor;
  std::string generation;
};

// Compact JSON with the keys in their fixed order.
std::string to_json(const Challenge& c);
std::string to_json(const Descriptor& d);
std::string to_json(const Pending& p);
// Strict readers: surrounding white space only, every key present once, unknown keys skipped,
// numbers within their width. The error is the JSON reader's sentence.
std::expected<Challenge, std::string> read_challenge(std::string_view text);
std::expected<Descriptor, std::string> read_descriptor(std::string_view text);
std::expected<Pending, std::string> read_pending(std::string_view text);

// The descriptor in `dir` when it names `fp` and `host`, its helper answers a fresh probe on the
// control socket within 500 ms, and its WebSocket port does not refuse connections.
std::optional<Descriptor> read_live_descriptor(const std::filesystem::path& dir, std::string_view fp,
                                               std::string_view host);

}  // namespace resumable
