// Fuzz target for the app socket's reading of a request line: every line gets one compact reply
// object, and only the three known requests or a complete switch reach the application.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/control/app_socket.h"
#include "core/secrets/state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As the socket reads it: up to the first line feed, and only UTF-8 is answered.
  std::string_view line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));
  if (!secrets::valid_utf8(line)) return 0;
  control::app_socket::Operations ops;
  ops.request = [](std::string_view cmd) -> std::expected<void, std::string> {
    if (cmd != "open" && cmd != "focus" && cmd != "reload") std::abort();
    return {};
  };
  ops.switch_to = [](std::string_view provider, std::string_view, std::string_view) -> std::expected<bool, std::string> {
    if (provider != "claude" && provider != "codex" && provider != "cursor") std::abort();
    return true;
  };
  const std::string reply = control::app_socket::reply_to(line, ops);
  auto read = control::app_socket::decode(reply);
  if (!read || reply.find('\n') != std::string::npos) std::abort();
  return 0;
}
