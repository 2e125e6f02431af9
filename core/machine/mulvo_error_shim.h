// Stand-in for the multiplexer client's error and session helpers until that client lands; the
// same names, so that only the include changes.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace mulvo {

// Carries a failure as a kind plus one string whose meaning depends on that kind. The constructor
// is private, so callers build errors through the static factories, and Result hands them back in
// place of a value.
class Error {
 public:
  enum class Kind { NotFound, InvalidSession, Timeout, Mismatch, Other, Json, Io };
  static Error other(std::string text) { return Error(Kind::Other, std::move(text)); }
  static Error json(std::string text) { return Error(Kind::Json, std::move(text)); }
  static Error invalid_session(std::string name) { return Error(Kind::InvalidSession, std::move(name)); }
  // The version goes into `text_`, so `text()` returns it bare; the protocol is set afterwards
  // because the constructor takes none.
  static Error mismatch(std::string version, uint32_t protocol) {
    Error e(Kind::Mismatch, std::move(version));
    e.protocol_ = protocol;
    return e;
  }
  static Error from(std::error_code os);
  static Error from_errno();
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  uint32_t protocol() const { return protocol_; }
  std::string message() const;

 private:
  Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  // The factories defined inline here leave this default-constructed, which tests as false.
  std::error_code os_;
  // Stays 0 for `other`, `json` and `invalid_session`, so check `kind()` before reading it.
  uint32_t protocol_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

Result<void> validate_session(std::string_view name);
Result<std::string> app_session();

}  // namespace mulvo
