// Pairing a phone or another machine through a one-time SSH key. The Mac side makes an offer
// (a one-time key whose `authorized_keys` line forces `quillmore pair accept`), the device logs
// in with it, and the forced command (`accept`) publishes the device's request, waits for the
// user's decision and on approval records the device and installs its lasting line. The two
// sides meet only through the files of the `pair` folder in the data directory, each replaced
// atomically:
//
//   pending.json   the pairing in progress, written by `offer`; taken (renamed away) by the one
//                  `accept` that claims it, so a second login finds "no pairing in progress"
//   request.json   the device's request as `accept` checked it
//   decision.json  the user's answer, written by `decide` for the request the user saw
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fsutil/fd.h"
#include "core/machine/catalogue.h"
#include "core/machine/devices_fleet.h"
#include "core/machine/errors.h"
#include "core/machine/routes.h"

namespace machine::pair {

struct Pending {
  std::string onetime;  // the one-time public key, "ssh-ed25519 <blob>"
  std::string host;
  std::string user;
  std::uint16_t port = 0;
  std::vector<routes::Route> routes;

  bool operator==(const Pending&) const = default;
};

struct Offer {
  std::uint32_t v = 1;
  std::string host;
  std::string user;
  std::uint16_t port = 22;
  std::vector<routes::Route> routes;
  std::string hostkey_sha256;  // pin of this Mac's ed25519 host key
  std::string key;             // the one-time private key; lives only here, never on disk
  std::string expires;         // "%Y%m%d%H%M%SZ" in UTC, as in the key line
};

struct Request {
  std::string pubkey;
  std::string name;
  std::string fp;

  bool operator==(const Request&) const = default;
};

struct Decision {
  bool allow = false;
  std::vector<Machine> machines;
  // The fingerprint of the request the user answered ("fp" in the file). `accept` takes a
  // decision only for its own request: one written for another request (an older pairing, a
  // second pairing screen) or without a fingerprint is not an answer to this one.
  std::string fp;
};

// "<data dir>/pair"; nothing is created.
std::filesystem::path dir();

// Makes the offer: re-writes the device lines for the current subnet, cancels any earlier
// pairing, makes the one-time key, records "pending.json", installs the one-time line (forced
// command `<program> pair accept`, 120 s expiry, `from=` restriction) and returns the offer with
// the private key. The key files never outlive the call: when they cannot be removed the offer
// fails and is cancelled. An offer that fails leaves no one-time line and no pairing.
std::expected<Offer, mulvo::Error> offer(std::string_view program, std::string_view host, std::string_view user,
                                         std::uint16_t port, std::vector<routes::Route> routes);

// An offer with its pairing's folder held open. Whoever waits for and answers the device of a
// pairing goes through its folder: a later offer or a cancel takes that folder away, so the next
// pairing's request is never read, answered or cancelled through it.
struct Offered {
  Offer offer;
  fsutil::Fd folder;
};
// Whether the pairing held in `folder` is still the one in progress: not ended by its device's
// answer, cancelled, or replaced by a newer offer.
bool held_current(int folder);
// As `offer`, keeping the pairing's folder open.
std::expected<Offered, mulvo::Error> offer_held(std::string_view program, std::string_view host, std::string_view user,
                                                std::uint16_t port, std::vector<routes::Route> routes);

// Ends any pairing: strips the one-time line named by "pending.json" and removes the folder. A
// pairing file that cannot be read is an error naming it, and the folder stays.
std::expected<void, mulvo::Error> cancel();
// Ends the pairing held in `folder` when it is still the one in progress; one already ended
// leaves nothing to do (a newer pairing is left alone).
std::expected<void, mulvo::Error> cancel_held(int folder);

// Writes "decision.json"; fails when no pairing folder exists, and with "the device stopped
// waiting for an answer" once the device's `accept` gave up waiting (its answer is then not
// left behind).
std::expected<void, mulvo::Error> decide(const Decision& decision);
// As `decide`, for the pairing held in `folder`; "the pairing was cancelled" once it has ended.
std::expected<void, mulvo::Error> decide_held(int folder, const Decision& decision);

// Polls "request.json" every 50 ms until `deadline` (120 s from now by default): the request,
// nothing at the deadline, or the error of a request file that cannot be read.
std::expected<std::optional<Request>, mulvo::Error> wait_request();
std::expected<std::optional<Request>, mulvo::Error> wait_request_until(std::chrono::steady_clock::time_point deadline);
// The request of the pairing held in `folder`, read once: none while there is none, and none once
// that pairing has ended.
std::expected<std::optional<Request>, mulvo::Error> read_request_held(int folder);
// As `wait_request_until`, for the pairing held in `folder`: "the pairing was cancelled" as soon
// as that pairing has ended (cancelled, or replaced by a newer offer).
std::expected<std::optional<Request>, mulvo::Error> wait_request_held(int folder,
                                                                      std::chrono::steady_clock::time_point deadline);

// The device half, run as the forced command of the one-time key with the device's SSH session
// on `input_fd`: claims the pairing, reads the request line, publishes it, waits up to 120 s for
// the decision and on approval saves and authorizes the device and returns its fleet entries.
std::expected<std::vector<devices::FleetEntry>, mulvo::Error> accept(int input_fd);
// As `accept`, waiting for the decision until `deadline`.
std::expected<std::vector<devices::FleetEntry>, mulvo::Error> accept_until(
    int input_fd, std::chrono::steady_clock::time_point deadline);

// Readers of the folder's files: nothing when the file is missing; a file that is not a regular
// file, cannot be read or does not hold the record is an error naming it ("<file>: <reason>").
std::expected<std::optional<Pending>, mulvo::Error> read_pending(const std::filesystem::path& file);
std::expected<std::optional<Request>, mulvo::Error> read_request(const std::filesystem::path& file);
std::expected<std::optional<Decision>, mulvo::Error> read_decision(const std::filesystem::path& file);

// The Tailscale tool's standard output (the tool on PATH, then the one in its application
// bundle), or nothing.
std::optional<std::string> tailscale(const std::vector<std::string>& args);
// This Mac's tailnet IPv4 address; "no tailnet address (is Tailscale up?)" without one.
std::expected<std::string, mulvo::Error> tailnet_ip();

}  // namespace machine::pair
