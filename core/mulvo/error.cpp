#include "mulvo/error.h"

#include <cerrno>
#include <fmt/format.h>

#include "text.h"

namespace mulvo {

Error Error::not_found() { return Error(Kind::NotFound); }

Error Error::invalid_session(std::string name) {
  Error e(Kind::InvalidSession);
  e.text_ = std::move(name);
  return e;
}

Error Error::connect(std::filesystem::path socket, std::error_code os) {
  Error e(Kind::Connect);
  e.path_ = std::move(socket);
  e.os_ = os;
  return e;
}

Error Error::timeout() { return Error(Kind::Timeout); }
Error Error::closed() { return Error(Kind::Closed); }
Error Error::too_long() { return Error(Kind::TooLong); }

Error Error::api(std::string code, std::string message) {
  Error e(Kind::Api);
  e.text_ = std::move(code);
  e.detail_ = std::move(message);
  return e;
}

Error Error::mismatch(std::string version, uint32_t protocol) {
  Error e(Kind::Mismatch);
  e.text_ = std::move(version);
  e.protocol_ = protocol;
  return e;
}

Error Error::not_patched() { return Error(Kind::NotPatched); }

Error Error::unexpected(std::string compact_json) {
  Error e(Kind::Unexpected);
  e.text_ = std::move(compact_json);
  return e;
}

Error Error::other(std::string text) {
  Error e(Kind::Other);
  e.text_ = std::move(text);
  return e;
}

Error Error::refused(std::string text) {
  Error e(Kind::Refused);
  e.text_ = std::move(text);
  return e;
}

Error Error::json(std::string reader_message) {
  Error e(Kind::Json);
  e.text_ = std::move(reader_message);
  return e;
}

Error Error::io(std::error_code os) {
  Error e(Kind::Io);
  e.os_ = os;
  return e;
}

Error Error::from(std::error_code os) {
  if (os == std::errc::operation_would_block || os == std::errc::resource_unavailable_try_again ||
      os == std::errc::timed_out)
    return timeout();
  return io(os);
}

Error Error::from_errno() { return from(std::error_code(errno, std::generic_category())); }

std::string Error::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return "mulvo binary not found (set TAMBERLY_MULVO or put mulvo on PATH)";
    case Kind::InvalidSession:
      return fmt::format(
          "invalid session name {}: use ASCII letters, numbers, '.', '_' or '-' (max 64)",
          text::quoted(text_));
    case Kind::Connect:
      return fmt::format("connect {}: {}", text::lossy_utf8(path_.native()), os_.message());
    case Kind::Timeout:
      return "mulvo did not answer within the timeout";
    case Kind::Closed:
      return "mulvo closed the connection";
    case Kind::TooLong:
      return "response line exceeds 1 MiB";
    case Kind::Api:
      return fmt::format("mulvo error {}: {}", text_, detail_);
    case Kind::Mismatch:
      return fmt::format("protocol mismatch: server {} speaks {}, we need {}", text_, protocol_,
                         PROTOCOL);
    case Kind::NotPatched:
      return "this Mulvo server is not Quillmore's patched build (no pane.read_passive); run the "
             "Mulvo bundled with Quillmore";
    case Kind::Unexpected:
      return "unexpected response: " + text_;
    case Kind::Other:
    case Kind::Refused:
      return text_;
    case Kind::Json:
      return "bad json: " + text_;
    case Kind::Io:
      return os_.message();
  }
  return text_;
}

}  // namespace mulvo
