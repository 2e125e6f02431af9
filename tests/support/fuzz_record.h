// What the fuzz targets of the strict record readers share: a record that reads must write a
// form that reads again, and to the same value (the same written form).
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jsonio.h"

namespace fuzz_record {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:\n%s\n", what, detail.c_str());
  std::abort();
}

// `read` takes a text and gives what tests true when it read (std::expected, std::optional);
// `write` gives the JSON of what it read. A text that reads must write a form that reads back
// and writes the same form again.
template <class Read, class Write>
void round_trip(std::string_view input, Read read, Write write) {
  auto first = read(input);
  if (!first) return;
  std::string once = jsonio::compact(write(*first));
  auto second = read(std::string_view(once));
  if (!second) fail("the written form does not read back", once);
  std::string twice = jsonio::compact(write(*second));
  if (twice != once) fail("the written form reads back to another value", once + "\n" + twice);
}

// A reader that throws `Error` for a record it refuses, as one that gives none instead.
template <class Error, class Read>
auto nothrow(Read read) {
  return [read](const auto&... args) -> std::optional<decltype(read(args...))> {
    try {
      return read(args...);
    } catch (const Error&) {
      return std::nullopt;
    }
  };
}

}  // namespace fuzz_record
