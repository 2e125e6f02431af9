// Fuzz target for the broker's request decoder: whatever decodes must encode to a line that
// decodes to the same request.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/secrets/wire.h"

namespace {
bool same(const secrets::Request& a, const secrets::Request& b) {
  return a.cmd == b.cmd && a.name == b.name && a.provider == b.provider && a.purpose == b.purpose &&
         a.project == b.project && a.secret_id == b.secret_id && a.operation == b.operation &&
         a.request_id == b.request_id && a.timeout == b.timeout && a.limit == b.limit && a.offset == b.offset;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = secrets::decode_request(line);
  if (!request) {
    if (request.error() != "invalid_input") std::abort();
    return 0;
  }
  auto again = secrets::decode_request(secrets::encode_request(*request));
  if (!again || !same(*again, *request)) std::abort();
  return 0;
}
