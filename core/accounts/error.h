// The error of every accounts operation: one short English sentence without a final period, which
// is also what the user reads, and the kind of failure, which callers branch on. The kind is set
// where the failure arises and kept when the error is passed up, unchanged or under a longer
// sentence (`wrapped`).
#pragma once
#include <iosfwd>
#include <string>
#include <string_view>

namespace accounts {

class Error {
 public:
  enum class Kind {
    other,
    keychain_locked,  // the keychain is locked ("Keychain is locked")
    not_saved,        // no such saved login ("Unknown account ..."), or its item is gone from the keychain
    sign_in_again,    // the saved Claude profile no longer holds its login; only signing in again helps
    store_unreadable, // accounts.json cannot be read or is not in its form
  };

  explicit Error(std::string message, Kind kind = Kind::other) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }

  // The kind's name in replies: "keychain_locked", "not_saved", "sign_in_again",
  // "store_unreadable" or "unknown".
  std::string_view code() const;

  // The same failure under a longer sentence: `prefix` followed by this message.
  Error wrapped(std::string_view prefix) const { return Error(std::string(prefix) + message_, kind_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  Kind kind_ = Kind::other;
};

// Builds an error from its message.
inline Error err(std::string message, Error::Kind kind = Error::Kind::other) {
  return Error(std::move(message), kind);
}

// A failure that arrived as text from another process (a reply of the running application or of
// another machine), whose kind only its sentence carries: "Keychain is locked" anywhere in it is
// keychain_locked; "Unknown account " or "is missing from the Keychain" is not_saved.
Error from_reply(std::string message);

std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace accounts
