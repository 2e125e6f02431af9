// Fuzz target for the providers' result builders: an answer body, for either operation, with a
// value the result must never contain.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/jsonio.h"
#include "core/secrets/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the operation and the value's length (1 to 16 bytes taken next).
  const auto op = (data[0] & 1) ? secrets::Operation::stripe_balance : secrets::Operation::github_user;
  const std::size_t n = std::min<std::size_t>(1 + (data[0] >> 1) % 16, size - 1);
  std::string_view value(reinterpret_cast<const char*>(data + 1), n);
  std::string_view body(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);
  auto result = secrets::provider::build(op, body, value);
  if (!result) {
    if (result.error() != "upstream_invalid") std::abort();
    return 0;
  }
  if (result->find(value) != std::string::npos) std::abort();
  auto parsed = jsonio::parse(*result);
  if (!parsed || !parsed->is_object()) std::abort();
  return 0;
}
