/*
 * Names an error's kind for replies and, in the other direction, infers the kind of an error that
 * arrived as plain text.
 */
#include "core/accounts/error.h"

#include <ostream>

namespace accounts {

std::string_view Error::code() const {
  switch (kind_) {
    case Kind::keychain_locked: return "keychain_locked";
    case Kind::not_saved: return "not_saved";
    case Kind::sign_in_again: return "sign_in_again";
    case Kind::store_unreadable: return "store_unreadable";
    case Kind::other: break;
  }
  return "unknown";
}

Error from_reply(std::string message) {
  Error::Kind kind = Error::Kind::other;
  // The locked phrase is tested first, so a message holding it and a not-saved phrase becomes
  // keychain_locked; one with neither stays other.
  if (message.find("Keychain is locked") != std::string::npos)
    kind = Error::Kind::keychain_locked;
  else if (message.find("Unknown account ") != std::string::npos ||
           message.find("is missing from the Keychain") != std::string::npos)
    kind = Error::Kind::not_saved;
  return Error(std::move(message), kind);
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.message(); }

}  // namespace accounts
