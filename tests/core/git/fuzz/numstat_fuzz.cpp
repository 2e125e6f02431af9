// Fuzz target for the reader of `git diff --numstat -z`: every input gives a table, and a
// binary entry never carries line counts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/git/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto table = git::parse::numstat(bytes);
  if (table.size() > size) std::abort();
  for (const auto& [path, counts] : table)
    if (counts.binary && (counts.added != 0 || counts.removed != 0)) std::abort();
  return 0;
}
