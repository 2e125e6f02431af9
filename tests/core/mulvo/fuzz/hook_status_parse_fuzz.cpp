// One line of the agents' integration report: either no entry or an entry whose hook is one of
// the three words, whose version is "v" and digits, and whose id and path come from the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/mulvo/hook_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto agent = mulvo::hook_status::parse(line, "/home/fuzz");
  if (!agent) return 0;
  if (agent->hook != "current" && agent->hook != "outdated" && agent->hook != "missing") std::abort();
  if (agent->id.empty() || line.find(agent->id) == std::string_view::npos) std::abort();
  if (line.find(agent->path) == std::string_view::npos) std::abort();
  if (agent->version && (agent->version->size() < 2 || (*agent->version)[0] != 'v')) std::abort();
  if (agent->hook != "missing" && !agent->on_mac) std::abort();
  return 0;
}
