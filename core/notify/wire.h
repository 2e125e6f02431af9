// What a phone receives: the clear payload `Display`, bounded to the size budget of its kind,
// and the encryption that turns it into an envelope only the phone can read.
//
// The envelope is AES-256-GCM (96-bit nonce, 128-bit tag) under the phone's payload key. Its
// associated data binds the payload to the grant, the sequence number, the send time and the
// kind: "<PAYLOAD_LABEL>|<kid>|<seq>|<sent>|<kind>", the numbers in decimal.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/notify/store.h"

namespace notify::wire {

// The label at the head of the associated data; the phone application uses the same one.
inline constexpr std::string_view PAYLOAD_LABEL = "vossaline-push-v1";

// Size budgets of the compact Display JSON before encryption.
inline constexpr std::size_t ALERT_BUDGET = 2300;
inline constexpr std::size_t ACTIVITY_BUDGET = 520;

struct Route {
  std::string machine;  // the machine's host-key pin
  std::string pane;     // empty when the alert names no pane

  bool operator==(const Route&) const = default;
};

struct Display {
  std::string title;
  std::string machine;
  std::string agent;
  std::string state;
  std::int64_t started_at = 0;
  std::int64_t updated_at = 0;
  std::uint32_t working = 0;
  std::uint32_t blocked = 0;
  std::vector<std::string> machines;
  Route route;
  std::string body;
  std::optional<std::string> detail;

  bool operator==(const Display&) const = default;

  // The compact JSON: title, machine, agent, state, startedAt, updatedAt, working, blocked,
  // machines, route {machine, pane}, body and detail (left out when absent).
  std::string json() const;

  // Cuts the members to their fixed lengths, then removes one character at a time (detail,
  // body, the machines list, title, machine, agent, in that order) until the JSON fits
  // `budget`; "push display exceeds size limit" when it cannot.
  Result<void> bound(std::size_t budget);
};

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string cut(std::string_view text, std::size_t limit);

// The associated data of one payload.
std::string associated_data(std::string_view kid, std::uint64_t seq, std::int64_t sent, std::string_view kind);

// AES-256-GCM: the ciphertext followed by its 16-byte tag; "encryption failed" on any failure.
Result<std::string> seal(std::string_view key, std::string_view nonce, std::string_view aad,
                         std::string_view plaintext);

}  // namespace notify::wire
