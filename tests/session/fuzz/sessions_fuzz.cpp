// Fuzz target for the reader of the restart state file: any text either is refused with a
// sentence or gives records that write back to text which reads as the same records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session-server/handover.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = session_server::handover::read_sessions(text, 64, 1u << 16);
  if (!records) {
    if (records.error().empty()) std::abort();
    return 0;
  }
  auto written = session_server::handover::write_sessions(*records);
  if (!written) std::abort();  // read records always have times after 1970
  auto again = session_server::handover::read_sessions(*written, 64, 1u << 16);
  if (!again || *again != *records) std::abort();
  return 0;
}
