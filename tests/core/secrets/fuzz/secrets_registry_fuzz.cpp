// Fuzz target for the registry loader: a list it accepts holds at most 200 records, each with a
// UUID id (none twice), a name and project within their limits and a version above 0, and
// written back as the registry is saved it reads as the same records.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/secrets/registry.h"
#include "core/secrets/wire.h"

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
  std::string saved = "[";
  for (std::size_t i = 0; i < list->size(); ++i) saved += (i ? "," : "") + secrets::secret_json((*list)[i]);
  saved += ']';
  auto again = secrets::registry::parse(saved);
  if (!again || again->size() != list->size()) std::abort();
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto &a = (*list)[i], &b = (*again)[i];
    if (a.id != b.id || a.name != b.name || a.provider != b.provider || a.project != b.project ||
        a.version != b.version)
      std::abort();
  }
  return 0;
}
