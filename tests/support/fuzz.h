// What the fuzz targets share: the input as text, a file that holds it for the readers of files,
// and the check of the record readers that a record that reads writes a form that reads again,
// and to the same value (the same written form).
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/jsonio.h"

namespace fuzz_support {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reports a broken promise and aborts, which the fuzzer takes as a crash.
[[noreturn]] inline void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

// A file in memory (no disk, so never short of room) that holds each input in turn, for the
// readers of files; it is gone when the target's process ends.
class Scratch {
 public:
  explicit Scratch(std::string_view name) : fd_(::memfd_create(std::string(name).c_str(), MFD_CLOEXEC)) {
    if (fd_ < 0) fail("no scratch file");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~Scratch() { ::close(fd_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // The file's path once it holds `bytes`.
  const std::filesystem::path& with(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) fail("the scratch file cannot be emptied");
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) fail("the scratch file cannot be written");
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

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

// A reader of JSON values as a reader of texts: the text parsed, strictly (no key given twice) as
// most records are read, or plainly, then read by `read` (which gives what tests true when it read).
template <class Read>
auto from_text(Read read, bool strict = true) {
  return [read, strict](std::string_view text) {
    auto value = strict ? jsonio::parse_strict(text) : jsonio::parse(text);
    std::optional<std::remove_cvref_t<decltype(*read(*value))>> out;
    if (!value) return out;
    if (auto record = read(*value)) out = std::move(*record);
    return out;
  };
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

}  // namespace fuzz_support
