// Sums of counts (tokens, bytes) that stop at the largest count instead of wrapping, so that no
// sum comes out smaller than one of its parts: a wrapped token total would make a row with
// tokens read as empty, or the copy of a record with more tokens lose to one with fewer. Ages
// of stored times likewise stop at the ends of their range.
#pragma once
#include <cstdint>
#include <initializer_list>

namespace saturating {

inline std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The same for 32-bit counts (a work pattern's interrupts, tool calls, tool errors and edits).
inline std::uint32_t plus(std::uint32_t a, std::uint32_t b) {
  std::uint32_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT32_MAX : sum;
}

// The difference of two signed 64-bit times, stopping at the smallest or largest value instead
// of wrapping: a time read back from a file may hold any value, and a wrapped age would make one
// from the far past read as one from the future (or the reverse).
inline std::int64_t minus(std::int64_t a, std::int64_t b) {
  std::int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

inline std::uint64_t sum(std::initializer_list<std::uint64_t> parts) {
  std::uint64_t total = 0;
  for (std::uint64_t part : parts) total = plus(total, part);
  return total;
}

}  // namespace saturating
