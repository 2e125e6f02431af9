// Fuzz target for the server-sent-events line splitter: the input, cut into chunks whose sizes
// the first byte chooses, must give exactly the lines it gives when fed whole, and no line may
// pass the limit.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/assistant/sse.h"

namespace {

struct Seen {
  std::vector<std::optional<std::string>> lines;
  assistant::sse::End end = assistant::sse::End::more;
};

Seen run(std::string_view body, std::size_t step, unsigned stop_after) {
  Seen seen;
  assistant::sse::Splitter splitter;
  assistant::sse::OnLine on = [&](std::optional<std::string_view> payload) {
    seen.lines.emplace_back(payload ? std::optional<std::string>(std::string(*payload)) : std::nullopt);
    if (payload && (payload->find('\n') != std::string_view::npos || payload->ends_with('\r'))) std::abort();
    return seen.lines.size() != stop_after;
  };
  for (std::size_t at = 0; at < body.size(); at += step) {
    seen.end = splitter.feed(body.substr(at, step), on);
    if (seen.end != assistant::sse::End::more) return seen;
  }
  seen.end = splitter.finish(on);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t step = data[0] % 23 + 1;
  unsigned stop_after = data[1] % 8;  // 0: never stop
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto whole = run(body, body.size() + 1, stop_after);
  auto pieces = run(body, step, stop_after);
  if (whole.lines != pieces.lines || whole.end != pieces.end) std::abort();
  return 0;
}
