// Fuzz target for the frame check: the input is one line from an attach child. A line that is
// accepted re-encodes as compact JSON that is accepted again, as the same text and the same kind;
// and a blank before a line, which leaves it to the JSON parser whatever its layout, changes none
// of that.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "desktop/terminal/events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  std::string compact, spaced;
  bool closed = false, spaced_closed = false;
  const bool ok = terminal::events::accepted(line, &compact, &closed);
  if (terminal::events::accepted(" " + line, &spaced, &spaced_closed) != ok) std::abort();
  if (!ok) return 0;
  if (spaced != compact || spaced_closed != closed) std::abort();
  std::string again;
  bool closed_again = false;
  if (!terminal::events::accepted(compact, &again, &closed_again)) std::abort();
  if (again != compact || closed_again != closed) std::abort();
  return 0;
}
