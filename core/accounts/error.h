// The error of every accounts operation: one short English sentence without a final period, which
// is also what the user reads. Callers that must branch on the kind of failure ask `code`, which is
// derived from the sentence itself, so a message passed up unchanged keeps its code.
#pragma once
#include <iosfwd>
#include <string>
#include <string_view>

namespace accounts {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // "keychain_locked" when the message says "Keychain is locked"; "not_saved" when it names a saved
  // login that does not exist ("Unknown account ...") or whose item is gone ("... is missing from
  // the Keychain"); "unknown" otherwise.
  std::string_view code() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

// Builds an error from its message.
inline Error err(std::string message) { return Error(std::move(message)); }

std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace accounts
