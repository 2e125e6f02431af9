// The multiplexer client's one error type. Discovery, the socket client, the snapshot reader and
// the close guard return it, and neighbouring areas (machine transport, the watcher, git and
// agent integrations) reuse it, mostly through `other`. Callers branch on `kind()`; users only
// ever see `message()`.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/fault.h"

namespace mulvo {

// The protocol number this client speaks; a server that answers ping with another one is refused.
inline constexpr uint32_t PROTOCOL = 22;

class Error {
 public:
  enum class Kind {
    not_found,        // no mulvo executable
    invalid_session,  // a session name outside the allowed bytes
    connect,          // the local socket could not be reached
    timeout,          // no answer (or no progress writing) within the socket timeout
    closed,           // the peer ended the stream before a reply
    too_long,         // a reply line over 1 MiB
    api,              // an error reply or error event from the server
    mismatch,         // ping answered with another protocol
    not_patched,      // the server lacks pane.read_passive
    unexpected,       // a reply with neither error nor result, or a subscription that did not start
    other,            // a message of its own (a relay child's reason, other areas' messages)
    refused,          // the close guard said no
    json,             // an unreadable reply, or a record that does not fit
    io,               // any other operating-system failure
  };

  static Error not_found();
  static Error invalid_session(std::string name);
  static Error connect(std::filesystem::path socket, std::error_code os);
  static Error timeout();
  static Error closed();
  static Error too_long();
  static Error api(std::string code, std::string message);
  static Error mismatch(std::string version, uint32_t protocol);
  static Error not_patched();
  static Error unexpected(std::string compact_json);
  // A message of its own; `kind` is what a caller may branch on (see `code`).
  static Error other(std::string text, fault::Kind kind = fault::Kind::other);
  static Error refused(std::string text);
  static Error json(std::string reader_message);
  static Error io(std::error_code os);
  // An operating-system failure: would-block and timed-out (a socket timeout expired) become
  // `timeout`, everything else `io`.
  static Error from(std::error_code os);
  // As `from`, for the calling thread's errno.
  static Error from_errno();

  Kind kind() const { return kind_; }
  // The display text shown to users.
  std::string message() const;
  // The failure's kind among every area's kinds, and its code: not_found is not_installed,
  // invalid_session invalid_input, connect, closed, mismatch and not_patched unreachable,
  // timeout timeout, refused refused, too_long, unexpected and json invalid_reply, io other; api
  // is the server's code where it names a kind, and other carries its own (other by default).
  fault::Kind fault_kind() const;
  std::string_view code() const { return fault::code(fault_kind()); }
  // As a failure of the shared form.
  fault::Error fault() const { return fault::Error(message(), fault_kind()); }

  // The variant's contents; each is empty (or zero) for variants that do not carry it.
  // `text` is the session name, the API code, the server version, the JSON text, the message
  // of Other/Refused or the reader's message.
  const std::string& text() const { return text_; }
  // The API error's message.
  const std::string& detail() const { return detail_; }
  const std::filesystem::path& path() const { return path_; }
  std::error_code os_error() const { return os_; }
  uint32_t protocol() const { return protocol_; }

  bool operator==(const Error&) const = default;

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::string detail_;
  std::filesystem::path path_;
  std::error_code os_;
  uint32_t protocol_ = 0;
  fault::Kind own_ = fault::Kind::other;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace mulvo
