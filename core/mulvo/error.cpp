/*
 * Builds the client's errors and turns them into text for users and into the failure kind shared
 * with other areas. Each factory fills just the fields its kind carries, and message and
 * fault_kind switch on that kind to read them back. A new kind therefore needs a factory and a
 * case in both switches. System error codes enter through from or from_errno, which separate
 * timeouts from other failures.
 */
#include "core/mulvo/error.h"

#include <cerrno>
#include <fmt/format.h>

#include "core/text.h"

namespace mulvo {

Error Error::not_found() { return Error(Kind::not_found); }

Error Error::invalid_session(std::string name) {
  Error e(Kind::invalid_session);
  e.text_ = std::move(name);
  return e;
}

Error Error::connect(std::filesystem::path socket, std::error_code os) {
  Error e(Kind::connect);
  e.path_ = std::move(socket);
  e.os_ = os;
  return e;
}

Error Error::timeout() { return Error(Kind::timeout); }
Error Error::closed() { return Error(Kind::closed); }
Error Error::too_long() { return Error(Kind::too_long); }

// The code goes in text_ and the message in detail_; fault_kind hands text_ to fault::from_code,
// so swapping them would misclassify server errors.
Error Error::api(std::string code, std::string message) {
  Error e(Kind::api);
  e.text_ = std::move(code);
  e.detail_ = std::move(message);
  return e;
}

// Both values describe the server; message sets them against this client's PROTOCOL.
Error Error::mismatch(std::string version, uint32_t protocol) {
  Error e(Kind::mismatch);
  e.text_ = std::move(version);
  e.protocol_ = protocol;
  return e;
}

Error Error::not_patched() { return Error(Kind::not_patched); }

Error Error::unexpected(std::string compact_json) {
  Error e(Kind::unexpected);
  e.text_ = std::move(compact_json);
  return e;
}

// own_ is read by fault_kind for this kind alone; the other factories leave it at its default.
Error Error::other(std::string text, fault::Kind kind) {
  Error e(Kind::other);
  e.text_ = std::move(text);
  e.own_ = kind;
  return e;
}

Error Error::refused(std::string text) {
  Error e(Kind::refused);
  e.text_ = std::move(text);
  return e;
}

Error Error::json(std::string reader_message) {
  Error e(Kind::json);
  e.text_ = std::move(reader_message);
  return e;
}

Error Error::io(std::error_code os) {
  Error e(Kind::io);
  e.os_ = os;
  return e;
}

Error Error::from(std::error_code os) {
  // Comparing with std::errc matches by meaning, so an equivalent code from the system category
  // counts too. The first two conditions share one number on Linux but may differ on other
  // platforms.
  if (os == std::errc::operation_would_block || os == std::errc::resource_unavailable_try_again ||
      os == std::errc::timed_out)
    return timeout();
  return io(os);
}

// Call it straight after the failed call, because a library call in between may overwrite errno.
Error Error::from_errno() { return from(std::error_code(errno, std::generic_category())); }

fault::Kind Error::fault_kind() const {
  switch (kind_) {
    case Kind::not_found: return fault::Kind::not_installed;
    case Kind::invalid_session: return fault::Kind::invalid_input;
    case Kind::connect:
    case Kind::closed:
    case Kind::mismatch:
    case Kind::not_patched: return fault::Kind::unreachable;
    case Kind::timeout: return fault::Kind::timeout;
    case Kind::refused: return fault::Kind::refused;
    case Kind::too_long:
    case Kind::unexpected:
    case Kind::json: return fault::Kind::invalid_reply;
    case Kind::api: return fault::from_code(text_);
    case Kind::other: return own_;
    // An io error has no closer shared kind, so it leaves the switch for the general one below.
    case Kind::io: break;
  }
  return fault::Kind::other;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::not_found: return "mulvo binary not found (set TAMBERLY_MULVO or put mulvo on PATH)";
    case Kind::invalid_session:
      // The name failed validation and may hold any bytes, so it is passed through text::quoted
      // instead of being inserted raw.
      return fmt::format(
          "invalid session name {}: use ASCII letters, numbers, '.', '_' or '-' (max 64)",
          text::quoted(text_));
    // A path is a string of bytes that need not be valid UTF-8, hence the lossy conversion for
    // display.
    case Kind::connect: return fmt::format("connect {}: {}", text::lossy_utf8(path_.native()), os_.message());
    case Kind::timeout: return "mulvo did not answer within the timeout";
    case Kind::closed: return "mulvo closed the connection";
    case Kind::too_long: return "response line exceeds 1 MiB";
    case Kind::api: return fmt::format("mulvo error {}: {}", text_, detail_);
    case Kind::mismatch:
      return fmt::format("protocol mismatch: server {} speaks {}, we need {}", text_, protocol_,
                         PROTOCOL);
    case Kind::not_patched:
      return "this Mulvo server is not Quillmore's patched build (no pane.read_passive); run the "
             "Mulvo bundled with Quillmore";
    case Kind::unexpected: return "unexpected response: " + text_;
    case Kind::other:
    case Kind::refused: return text_;
    case Kind::json: return "bad json: " + text_;
    case Kind::io: return os_.message();
  }
  // Each case above returns, so this line only gives the function a result for a value outside the
  // enumeration.
  return text_;
}

}  // namespace mulvo
