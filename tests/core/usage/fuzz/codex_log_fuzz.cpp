// Fuzz target for the reader of Codex session logs: any log gives events with a model, their
// cached and cache-written input within the input; the log read in parts and folded gives what
// it gives read whole, and so do its lines fed one by one to the full parse; a line the quick
// reader of token reports takes gives the record a parse of it gives. A line that names no record
// type as written (an escape inside the name) is no record to the log readers, so only the lines
// that name one are fed.
#include <fcntl.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/fsutil/fd.h"
#include "tests/support/fuzz.h"
#include "core/usage/codex/parse.h"

namespace parse = usage::codex::parse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static fuzz_support::Scratch scratch("codex_log_fuzz");
  fsutil::Fd file(::open(scratch.with(bytes).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) fuzz_support::fail("the scratch file cannot be read");
  int fd = file.get();
  parse::Parsed whole = parse::read_fd(fd, nullptr);
  for (const auto& e : whole.events) {
    if (e.model.empty()) fuzz_support::fail("an event without a model");
    if (e.usage.cached > e.usage.input || e.usage.creation > e.usage.input - e.usage.cached)
      fuzz_support::fail("an event with more cached input than input");
  }

  // Three parts, their bounds anywhere (a part holds the lines that begin in it).
  std::uint64_t a = size / 3, b = size - size / 4;
  std::vector<std::vector<parse::Record>> parts;
  parts.push_back(parse::read_records(fd, 0, a, nullptr));
  parts.push_back(parse::read_records(fd, a, b, nullptr));
  parts.push_back(parse::read_records(fd, b, UINT64_MAX, nullptr));
  if (!(parse::fold(std::move(parts)) == whole)) fuzz_support::fail("the log read in parts folds to another result");

  parse::State state;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(start, end - start);
    if (std::optional<parse::Record> quick = parse::quick_token_report(line)) {
      const std::optional<parse::Record> full = parse::record_of_line(line);
      if (!full || !(*quick == *full)) fuzz_support::fail("the quick reader of a report gives another record");
    }
    start = end + 1;
    if (line.find("token_count") == std::string_view::npos && line.find("turn_context") == std::string_view::npos &&
        line.find("thread_settings_applied") == std::string_view::npos)
      continue;
    state.feed(line);
  }
  if (!(std::move(state).finish() == whole)) fuzz_support::fail("the lines fed one by one give another result");
  return 0;
}
