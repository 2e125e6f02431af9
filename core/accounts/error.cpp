#include "accounts/error.h"

#include <ostream>

namespace accounts {

std::string_view Error::code() const {
  if (message_.find("Keychain is locked") != std::string::npos) return "keychain_locked";
  if (message_.find("Unknown account ") != std::string::npos ||
      message_.find("is missing from the Keychain") != std::string::npos)
    return "not_saved";
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.message(); }

}  // namespace accounts
