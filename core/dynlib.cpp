/*
 * Tries library names in order with `dlopen`, resolving functions at load so that an incomplete
 * library fails there and the next name is tried.
 */
#include <dlfcn.h>

#include "core/dynlib.h"

namespace dynlib {

std::optional<Library> Library::open(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) return Library(handle);
  return std::nullopt;
}

void* Library::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace dynlib
