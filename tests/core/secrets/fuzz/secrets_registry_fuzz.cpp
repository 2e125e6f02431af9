// Fuzz target for the registry loader: a list it accepts holds at most 200 records, each with a
// UUID id (none twice), a name and project within their limits and a version above 0.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "core/secrets/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = secrets::registry::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!list) return 0;
  if (size > 65536 || list->size() > 200) std::abort();
  std::set<std::string> ids;
  for (const auto& s : *list) {
    if (!secrets::valid_id(s.id) || !ids.insert(s.id).second) std::abort();
    if (!secrets::valid_label(s.name, 80) || (s.project && !secrets::valid_label(*s.project, 240))) std::abort();
    if (s.version == 0) std::abort();
  }
  return 0;
}
