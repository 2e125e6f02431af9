#include "core/usage/scan.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace usage::scan {

namespace {

// How often a byte turns up in agents' JSON logs (English text, keys, quotes): lower is rarer.
int commonness(unsigned char c) {
  if (c == ' ' || c == '"' || c == 'e' || c == 't' || c == 'a' || c == 'o' || c == 'i' ||
      c == 'n' || c == 's' || c == 'r')
    return 10;
  if (c >= 'a' && c <= 'z') return 7;
  if (c == ':' || c == ',' || c == '.' || c == '\\') return 7;
  if (c >= 'A' && c <= 'Z') return 5;
  if (c >= '0' && c <= '9') return 5;
  return 2;  // '_', braces, brackets and other punctuation
}

}  // namespace

Finder::Finder(std::string_view needle) : needle_(needle) {
  if (needle_.size() < 2) return;
  // The rarest byte, then the rarest byte elsewhere that differs from it (or the farthest one).
  auto rank = [&](std::size_t i) { return commonness(static_cast<unsigned char>(needle_[i])); };
  std::size_t a = 0;
  for (std::size_t i = 1; i < needle_.size(); ++i)
    if (rank(i) < rank(a)) a = i;
  std::size_t b = a == 0 ? 1 : 0;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (i == a) continue;
    int ri = rank(i) + (needle_[i] == needle_[a] ? 1 : 0);
    int rb = rank(b) + (needle_[b] == needle_[a] ? 1 : 0);
    if (ri < rb) b = i;
  }
  first_ = std::min(a, b);
  second_ = std::max(a, b);
}

namespace {

// The first of the candidate positions i + k, for each bit k set in `mask`, where the whole
// needle stands; npos when there is none.
inline std::size_t first_match(const char* base, std::size_t i, std::uint64_t mask, std::string_view needle) {
  for (; mask != 0; mask &= mask - 1) {
    const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(mask));
    if (std::memcmp(base + at, needle.data(), needle.size()) == 0) return at;
  }
  return std::string_view::npos;
}

}  // namespace

#if defined(__x86_64__)
namespace {

// The same search as below, 32 positions at a time, for processors with AVX2.
__attribute__((target("avx2"))) std::size_t find_avx2(std::string_view haystack, std::size_t from,
                                                     std::string_view needle, std::size_t first,
                                                     std::size_t second) {
  const std::size_t n = needle.size();
  const char* base = haystack.data();
  const std::size_t last_start = haystack.size() - n;
  const __m256i a_byte = _mm256_set1_epi8(needle[first]);
  const __m256i b_byte = _mm256_set1_epi8(needle[second]);
  std::size_t i = from;
  for (; i + 32 <= last_start + 1; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + first));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + second));
    auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, a_byte), _mm256_cmpeq_epi8(b, b_byte))));
    if (std::size_t at = first_match(base, i, mask, needle); at != std::string_view::npos) return at;
  }
  for (; i <= last_start; ++i)
    if (base[i] == needle[0] && std::memcmp(base + i, needle.data(), n) == 0) return i;
  return std::string_view::npos;
}

// The same search, 64 positions at a time, for processors with AVX-512: every byte of every
// transcript goes through it.
__attribute__((target("avx512bw"))) std::size_t find_avx512(std::string_view haystack, std::size_t from,
                                                            std::string_view needle, std::size_t first,
                                                            std::size_t second) {
  const std::size_t n = needle.size();
  const char* base = haystack.data();
  const std::size_t last_start = haystack.size() - n;
  const __m512i a_byte = _mm512_set1_epi8(needle[first]);
  const __m512i b_byte = _mm512_set1_epi8(needle[second]);
  std::size_t i = from;
  for (; i + 64 <= last_start + 1; i += 64) {
    __m512i a = _mm512_loadu_si512(base + i + first);
    __m512i b = _mm512_loadu_si512(base + i + second);
    std::uint64_t mask = _mm512_cmpeq_epi8_mask(a, a_byte) & _mm512_cmpeq_epi8_mask(b, b_byte);
    if (std::size_t at = first_match(base, i, mask, needle); at != std::string_view::npos) return at;
  }
  return i > last_start ? std::string_view::npos : find_avx2(haystack, i, needle, first, second);
}

const bool HAS_AVX2 = __builtin_cpu_supports("avx2");
const bool HAS_AVX512 = __builtin_cpu_supports("avx512bw");

}  // namespace
#endif

std::size_t Finder::find(std::string_view haystack, std::size_t from) const {
  const std::size_t n = needle_.size();
  if (from > haystack.size()) return std::string_view::npos;
  if (n == 0) return from;
  if (haystack.size() - from < n) return std::string_view::npos;
#if defined(__x86_64__)
  if (n >= 2 && HAS_AVX512) return find_avx512(haystack, from, needle_, first_, second_);
  if (n >= 2 && HAS_AVX2) return find_avx2(haystack, from, needle_, first_, second_);
#endif
#if defined(__SSE2__)
  if (n >= 2) {
    // Compare the needle's first and last bytes against 16 positions at once; only positions
    // where both agree are checked in full.
    const char* base = haystack.data();
    const std::size_t last_start = haystack.size() - n;
    const __m128i first = _mm_set1_epi8(needle_[first_]);
    const __m128i second = _mm_set1_epi8(needle_[second_]);
    std::size_t i = from;
    for (; i + 16 <= last_start + 1; i += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + first_));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i + second_));
      auto mask =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
      if (std::size_t at = first_match(base, i, mask, needle_); at != std::string_view::npos) return at;
    }
    for (; i <= last_start; ++i)
      if (base[i] == needle_[0] && std::memcmp(base + i, needle_.data(), n) == 0) return i;
    return std::string_view::npos;
  }
#endif
  return haystack.find(needle_, from);
}

AnyFinder::AnyFinder(std::initializer_list<std::string_view> needles) {
  for (auto n : needles) needles_.push_back(Needle{std::string(n), 0});
  if (needles_.empty()) return;
  // The rarest byte of the first needle that every needle holds.
  int best = 100;
  for (char c : needles_[0].text) {
    bool everywhere = true;
    for (const Needle& n : needles_) everywhere = everywhere && n.text.find(c) != std::string::npos;
    if (everywhere && commonness(static_cast<unsigned char>(c)) < best) {
      best = commonness(static_cast<unsigned char>(c));
      anchor_ = c;
      anchored_ = true;
    }
  }
  if (!anchored_) return;
  for (Needle& n : needles_) {
    n.anchor_at = n.text.find(anchor_);
    most_ = std::max(most_, n.anchor_at);
  }
}

#if defined(__x86_64__)
namespace {

// Calls `visit` with the position of every `byte` in text[i, size) while it returns true, 32
// positions at a time; the position where a scalar tail goes on (npos when `visit` stopped).
template <class Visit>
__attribute__((target("avx2"))) std::size_t each_byte_avx2(const char* base, std::size_t size, std::size_t i,
                                                          char byte, Visit&& visit) {
  const __m256i wanted = _mm256_set1_epi8(byte);
  for (; i + 32 <= size; i += 32) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i));
    for (auto mask = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, wanted))); mask != 0;
         mask &= mask - 1)
      if (!visit(i + static_cast<unsigned>(__builtin_ctz(mask)))) return std::string_view::npos;
  }
  return i;
}

}  // namespace
#endif

std::size_t AnyFinder::find(std::string_view haystack, std::size_t from) const {
  const char* base = haystack.data();
  const std::size_t size = haystack.size();
  constexpr std::size_t npos = std::string_view::npos;
  if (from > size) return npos;
  auto match_at = [&](std::size_t start, const Needle& n) {
    return start + n.text.size() <= size && base[start] == n.text[0] &&
           std::memcmp(base + start, n.text.data(), n.text.size()) == 0;
  };
  if (!anchored_) {
    for (std::size_t i = from; i < size; ++i)
      for (const Needle& n : needles_)
        if (match_at(i, n)) return i;
    return npos;
  }
  // Needles are compared around every shared byte from `from` on. A match found at one byte
  // may still be preceded by a needle whose shared byte stands further in, so the bytes up to
  // `most_` past the best start are looked at too.
  std::size_t best = npos;
  auto visit = [&](std::size_t at) {  // false once nothing after `at` can start earlier
    if (best != npos && at > best + most_) return false;
    for (const Needle& n : needles_) {
      if (at < from + n.anchor_at) continue;
      std::size_t start = at - n.anchor_at;
      if (start < best && match_at(start, n)) best = start;
    }
    return true;
  };
  std::size_t i = from;
#if defined(__x86_64__)
  if (HAS_AVX2) {
    i = each_byte_avx2(base, size, i, anchor_, visit);
    if (i == npos) return best;
  }
#endif
  for (; i < size; ++i)
    if (base[i] == anchor_ && !visit(i)) return best;
  return best;
}

void read_blocks(int fd, std::size_t chunk, const std::function<void(std::string_view)>& on_block,
                 std::size_t max_line) {
  read_range(fd, 0, UINT64_MAX, chunk, on_block, max_line);
}

namespace {

// A read buffer: [carried partial line][new chunk][padding].
struct Buffer {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;

  char* data() { return bytes.get(); }
  // Room for `n` bytes, keeping the first `keep`; doubling, but never past `most` unless `n` is.
  void reserve(std::size_t n, std::size_t keep, std::size_t most) {
    if (n <= size) return;
    std::size_t grown = std::max(n, std::min(2 * size, most));
    std::unique_ptr<char[]> bigger(new char[grown]());
    if (keep > 0) std::memcpy(bigger.get(), bytes.get(), keep);
    bytes = std::move(bigger);
    size = grown;
  }
};

// Buffers outlive their threads: a thread that ends hands its buffer on to the next one, so that
// the workers of each step do not fault in fresh memory to read into.
std::mutex SPARE_LOCK;
std::vector<Buffer> SPARE;

struct HeldBuffer {
  Buffer buffer;
  bool taken = false;
  Buffer& get() {
    if (!taken) {
      taken = true;
      std::lock_guard guard(SPARE_LOCK);
      if (!SPARE.empty()) {
        buffer = std::move(SPARE.back());
        SPARE.pop_back();
      }
    }
    return buffer;
  }
  ~HeldBuffer() {
    if (buffer.size == 0 || buffer.size > (4u << 20)) return;  // a buffer grown for a huge line is let go
    std::lock_guard guard(SPARE_LOCK);
    if (SPARE.size() < 64) SPARE.push_back(std::move(buffer));
  }
};
thread_local HeldBuffer HELD_BUFFER;

}  // namespace

void read_range(int fd, std::uint64_t begin, std::uint64_t end, std::size_t chunk,
                const std::function<void(std::string_view)>& on_block, std::size_t max_line) {
  if (begin >= end) return;
  // One buffer per thread, reused for every file.
  Buffer& buffer = HELD_BUFFER.get();
  // A range that does not start the file owns the line that begins at `begin`: the byte before
  // it is read too, and everything up to the first line feed from there is skipped.
  std::uint64_t at = begin == 0 ? 0 : begin - 1;
  bool skipping = begin != 0;
  std::uint64_t base = at;  // the file offset of buffer[0]
  std::size_t carry = 0;
  // Hands out a run of complete lines, less any line longer than `max_line` (one that was read
  // whole because it fit in a single read).
  auto hand_out = [&](std::string_view block) {
    if (block.size() <= max_line) return on_block(block);
    std::size_t run = 0;  // where the lines not yet handed out begin
    for (std::size_t pos = 0; pos < block.size();) {
      const void* nl = std::memchr(block.data() + pos, '\n', block.size() - pos);
      std::size_t line_end = nl == nullptr ? block.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - block.data());
      if (line_end - pos > max_line) {
        if (pos > run) on_block(block.substr(run, pos - run));
        run = line_end + 1;
      }
      pos = line_end + 1;
    }
    if (run < block.size()) on_block(block.substr(run));
  };
  for (;;) {
    // A read fills the room after the partial line carried over, which is most of a chunk: the
    // buffer grows only when that line takes more than half of it.
    // The partial line carried over is at most `max_line` bytes, or what a single read into the
    // buffer brought, so the buffer never grows far past the larger of its size and the bound.
    if (buffer.size < carry + std::max<std::size_t>(chunk / 2, 1) + PADDING)
      buffer.reserve(carry + chunk + PADDING, carry, max_line + chunk + PADDING);
    const std::size_t room = buffer.size - carry - PADDING;
    ssize_t got = ::pread(fd, buffer.data() + carry, room, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of file (or a read error): a final line without a line feed still counts.
      if (got == 0 && carry > 0 && carry <= max_line && !skipping) on_block(std::string_view(buffer.data(), carry));
      return;
    }
    at += static_cast<std::uint64_t>(got);
    std::size_t filled = carry + static_cast<std::size_t>(got);
    if (skipping) {
      const void* nl = std::memchr(buffer.data(), '\n', filled);
      if (nl == nullptr) {
        base += filled;
        carry = 0;
        continue;
      }
      std::size_t drop = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data()) + 1;
      skipping = false;
      base += drop;
      filled -= drop;
      std::memmove(buffer.data(), buffer.data() + drop, filled);
      if (base >= end) return;  // the next line begins in the following range
      if (filled == 0) {
        carry = 0;
        continue;
      }
    }
    const void* nl = memrchr(buffer.data() + carry, '\n', filled - carry);
    if (nl == nullptr) {
      if (filled > max_line) {
        // A line too long to hold: what was read of it is let go, and the rest is skipped up to
        // its line feed, as a range skips the line its predecessor owns.
        skipping = true;
        base += filled;
        carry = 0;
        continue;
      }
      carry = filled;  // one line longer than the buffer so far
      continue;
    }
    std::size_t complete = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data()) + 1;
    if (end - base <= complete) {
      // The line that begins at or after `end` belongs to the next range: stop before it.
      const void* cut = std::memchr(buffer.data() + (end - base - 1), '\n', complete - (end - base - 1));
      std::size_t upto = static_cast<std::size_t>(static_cast<const char*>(cut) - buffer.data()) + 1;
      hand_out(std::string_view(buffer.data(), upto));
      return;
    }
    hand_out(std::string_view(buffer.data(), complete));
    carry = filled - complete;
    base += complete;
    if (carry > 0) std::memmove(buffer.data(), buffer.data() + complete, carry);
  }
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(std::uint64_t size, std::uint64_t piece) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (size == 0) return out;
  piece = std::max<std::uint64_t>(piece, 1);
  const std::uint64_t count = (size + piece - 1) / piece;
  // Even pieces, so that the last one is not a sliver.
  auto at = [&](std::uint64_t k) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(size) * k / count);
  };
  for (std::uint64_t k = 0; k < count; ++k) out.emplace_back(at(k), at(k + 1));
  return out;
}

}  // namespace usage::scan
