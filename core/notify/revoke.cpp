/*
 * Looks through the JSON records of the notify folder for one whose `deviceFp` equals the given
 * fingerprint and reports it; nothing on disk changes. Files that do not parse to an object are
 * passed over.
 */
#include "notify/revoke.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "jsonio.h"
#include "paths.h"

namespace notify::store {

std::expected<void, std::string> revoke_device(std::string_view fp) {
  namespace fs = std::filesystem;
  fs::path folder = paths::data_dir() / "notify";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.extension() != ".json" || file.filename() == "config.json") continue;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    auto grant = jsonio::parse(body.str());
    if (!grant || !grant->is_object()) continue;
    auto device = grant->find("deviceFp");
    if (device != grant->end() && device->is_string() && device->get<std::string>() == fp)
      return std::unexpected("push revocation pending");
  }
  // An iteration error ends the loop just as the last entry does, so the two are told apart here.
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace notify::store
