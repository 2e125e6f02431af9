#include "usage/scan.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace usage::scan {

Finder::Finder(std::string_view needle) : needle_(needle) {}

std::size_t Finder::find(std::string_view haystack, std::size_t from) const {
  const std::size_t n = needle_.size();
  if (from > haystack.size()) return std::string_view::npos;
  if (n == 0) return from;
  if (haystack.size() - from < n) return std::string_view::npos;
#if defined(__SSE2__)
  if (n >= 2) {
    // Compare the needle's first and last bytes against 16 positions at once; only positions
    // where both agree are checked in full.
    const char* base = haystack.data();
    const std::size_t last_start = haystack.size() - n;
    const __m128i first = _mm_set1_epi8(needle_[0]);
    const __m128i last = _mm_set1_epi8(needle_[n - 1]);
    std::size_t i = from;
    for (; i + 16 <= last_start + 1; i += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + n - 1));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask != 0) {
        unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
        if (std::memcmp(base + i + bit + 1, needle_.data() + 1, n - 2) == 0) return i + bit;
        mask &= mask - 1;
      }
    }
    for (; i <= last_start; ++i)
      if (base[i] == needle_[0] && std::memcmp(base + i, needle_.data(), n) == 0) return i;
    return std::string_view::npos;
  }
#endif
  return haystack.find(needle_, from);
}

void read_blocks(int fd, std::size_t chunk,
                 const std::function<void(std::string_view)>& on_block) {
  // One buffer per thread, reused for every file: [carried partial line][new chunk][padding].
  thread_local std::vector<char> buffer;
  std::size_t carry = 0;
  for (;;) {
    if (buffer.size() < carry + chunk + PADDING) buffer.resize(carry + chunk + PADDING);
    ssize_t got = ::read(fd, buffer.data() + carry, chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of file (or a read error): a final line without a line feed still counts.
      if (got == 0 && carry > 0) on_block(std::string_view(buffer.data(), carry));
      return;
    }
    std::size_t filled = carry + static_cast<std::size_t>(got);
    const void* nl = memrchr(buffer.data() + carry, '\n', static_cast<std::size_t>(got));
    if (nl == nullptr) {
      carry = filled;  // one line longer than the buffer so far
      continue;
    }
    std::size_t complete = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data()) + 1;
    on_block(std::string_view(buffer.data(), complete));
    carry = filled - complete;
    if (carry > 0) std::memmove(buffer.data(), buffer.data() + complete, carry);
  }
}

}  // namespace usage::scan
