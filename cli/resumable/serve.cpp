// The helper's entry: loads the session server module from beside the executable and runs it.
#include <string>

#include <dlfcn.h>

#include "cli/resumable/bootstrap.h"
#include "core/dynlib.h"
#include "core/paths.h"
#include "cli/resumable/module.h"

namespace resumable {

// Finds the session server module beside the executable, loads it and stays inside its entry point
// for as long as the helper runs. A missing file, a failed load, an absent symbol and an error
// from the module each give their own sentence.
std::expected<void, std::string> serve(const std::filesystem::path& dir) {
  auto file = paths::bundled_binary(module::FILE_NAME);
  if (!file) return std::unexpected(std::string("session server module not found: ") + module::FILE_NAME +
                                    " must be installed beside quillmore");
  auto lib = dynlib::Library::open({file->c_str()});
  if (!lib) {
    // dlerror may return null, so the reason is appended only when there is one.
    const char* why = ::dlerror();
    return std::unexpected("cannot load the session server module " + file->string() + (why ? std::string(": ") + why : ""));
  }
  module::Entry* entry = nullptr;
  if (!lib->bind(entry, module::ENTRY))
    return std::unexpected("the session server module " + file->string() + " has no entry point");
  char error[1024] = "";
  if (entry(dir.c_str(), error, sizeof error) != 0) return std::unexpected(std::string(error));
  return {};
}

}  // namespace resumable
