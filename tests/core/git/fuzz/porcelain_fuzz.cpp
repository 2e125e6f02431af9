// Fuzz target for the reader of `git status --porcelain=v2 --branch -z`: every input gives a
// status that keeps the reader's promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/git/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  git::parse::Changes changes;
  git::parse::porcelain(bytes, changes);
  if (changes.files.size() > git::parse::MAX_FILES) std::abort();
  for (const auto& f : changes.files) {
    if (f.staged && f.staged->size() != 1) std::abort();
    if (f.unstaged && f.unstaged->size() != 1) std::abort();
    if (f.staged == "." || f.unstaged == ".") std::abort();
  }
  if (changes.branch == "(detached)") std::abort();
  (void)git::parse::to_json(changes);
  return 0;
}
