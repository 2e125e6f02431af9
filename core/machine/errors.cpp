#include "machine/errors.h"

#include <cerrno>
#include <cstdlib>

#include "text.h"

namespace mulvo {

Error Error::from(std::error_code os) {
  if (os == std::errc::operation_would_block || os == std::errc::timed_out) return Error(Kind::Timeout, {});
  Error e(Kind::Io, {});
  e.os_ = os;
  return e;
}

Error Error::from_errno() { return from(std::error_code(errno, std::generic_category())); }

std::string Error::message() const {
  switch (kind_) {
    case Kind::NotFound:
      return "mulvo binary not found (set TAMBERLY_MULVO or put mulvo on PATH)";
    case Kind::InvalidSession:
      return "invalid session name " + text::quoted(text_) + ": use ASCII letters, numbers, '.', '_' or '-' (max 64)";
    case Kind::Timeout:
      return "mulvo did not answer within the timeout";
    case Kind::Mismatch:
      return "protocol mismatch: server " + text_ + " speaks " + std::to_string(protocol_) + ", we need 22";
    case Kind::Json:
      return "bad json: " + text_;
    case Kind::Io:
      return os_.message();
    case Kind::Other:
      break;
  }
  return text_;
}

Result<void> validate_session(std::string_view s) {
  bool ok = !s.empty() && s.size() <= 64 && s != "." && s != "..";
  for (char c : s)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-');
  if (!ok) return std::unexpected(Error::invalid_session(std::string(s)));
  return {};
}

Result<std::string> app_session() {
  const char* v = std::getenv("TAMBERLY_SESSION");
  std::string s = v ? v : "quillmore";
  if (s == "default") return std::unexpected(Error::other("refusing to use the default Mulvo session"));
  if (auto ok = validate_session(s); !ok) return std::unexpected(ok.error());
  return s;
}

}  // namespace mulvo

namespace machine {

mulvo::Error err(std::string text) { return mulvo::Error::other(std::move(text)); }
mulvo::Error json_err(std::string reader_message) { return mulvo::Error::json(std::move(reader_message)); }
mulvo::Error io_err(std::error_code code) { return mulvo::Error::from(code); }
mulvo::Error errno_err() { return mulvo::Error::from_errno(); }
std::string text(const mulvo::Error& error) { return error.message(); }

}  // namespace machine
