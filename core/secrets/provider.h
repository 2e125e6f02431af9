// The two fixed operations a stored value may be used for: one HTTPS GET with the value as a
// bearer credential, a strict check of the answer and a small result of whitelisted members. The
// value goes nowhere else and a result that would contain it is refused.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "core/secrets/state.h"

namespace secrets::provider {

// The operation against its provider's public endpoint. The result is compact JSON text; errors
// are "upstream_unavailable", "upstream_rejected" or "upstream_invalid".
std::expected<std::string, std::string> execute(Operation operation, std::string_view value);

// The same against another https address (tests only); anything but https is
// "upstream_unavailable". Exchanges are bounded to 10 s and 8192 bytes of body; redirects are
// answers like any other status.
std::expected<std::string, std::string> execute_at(Operation operation, std::string_view value,
                                                   const std::string& address);

// The result builders over an answer body already read.
std::expected<std::string, std::string> build(Operation operation, std::string_view body, std::string_view value);

}  // namespace secrets::provider
