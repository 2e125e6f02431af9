// Fuzz target for the control-line decoder: the input is a front-end message's JSON text. What
// decodes encodes as one compact line with "type" first and a final line feed, and that line
// decodes to a message that encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/jsonio.h"
#include "desktop/terminal/cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto value = jsonio::parse(raw);
  if (!value) return 0;
  auto message = terminal::cmd::decode(*value, raw);
  if (!message) return 0;
  std::string line = terminal::cmd::encode(*message);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  if (!line.starts_with("{\"type\":\"terminal.")) std::abort();
  std::string_view body(line.data(), line.size() - 1);
  auto again_value = jsonio::parse(body);
  if (!again_value) std::abort();
  auto again = terminal::cmd::decode(*again_value, body);
  if (!again || terminal::cmd::encode(*again) != line) std::abort();
  return 0;
}
