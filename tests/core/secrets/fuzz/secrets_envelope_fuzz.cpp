// Fuzz target for the keyring item reader: item data checked against a record (with and without
// a project, for either operation). Data it accepts is exactly what the writer makes of the
// value, operations and version it read.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/secrets/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the record and the operation asked for; the rest is the item.
  const unsigned pick = data[0];
  std::string_view item(reinterpret_cast<const char*>(data + 1), size - 1);
  secrets::state::Secret record{"aaaaaaaa-1111-4111-8111-11111111111b", "gh",
                                static_cast<secrets::Service>(pick % 3),
                                (pick & 4) ? std::optional<std::string>("/p") : std::nullopt, 1};
  std::optional<secrets::Operation> op;
  if (pick & 8) op = (pick & 16) ? secrets::Operation::stripe_balance : secrets::Operation::github_user;
  auto sealed = secrets::registry::credential(record, item, op);
  if (!sealed) {
    if (sealed.error() != "storage_mismatch" && sealed.error() != "permission_required") std::abort();
    return 0;
  }
  record.version = sealed->version;
  if (secrets::registry::envelope(record, sealed->value, sealed->allowed) != item) std::abort();
  return 0;
}
