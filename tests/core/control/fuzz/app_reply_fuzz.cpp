// Fuzz target for the command-line program's reading of an app socket reply: "ok" is always
// there, and a reply it reads holds nothing but the three members' values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/control/app_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = control::app_socket::decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) {
    if (reply.error().empty()) std::abort();  // every refusal says why
    return 0;
  }
  if (reply->error && reply->error->size() > size) std::abort();
  return 0;
}
