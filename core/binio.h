// Binary records for the caches' own files: fixed-width numbers in the machine's byte order
// (a file records the order it was written in and is read only in that order) and texts with
// their length, and a checksum that tells a file cut short or damaged on disk.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace binio {

// A checksum of the body against a file cut short or damaged on disk, not against tampering
// (the folder is the user's own): four lanes of 8-byte words, mixed at the end.
inline std::uint64_t checksum(std::string_view bytes) {
  constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ull, P2 = 0xC2B2AE3D27D4EB4Full, P3 = 0x165667B19E3779F9ull;
  std::uint64_t lane[4] = {P1 + P2, P2, 0, 0 - P1};
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  auto word = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, 8);
    return w;
  };
  auto round = [&](std::uint64_t acc, std::uint64_t w) { return std::rotl(acc + w * P2, 31) * P1; };
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int k = 0; k < 4; ++k) lane[k] = round(lane[k], word(p + i + 8 * k));
  std::uint64_t h = std::rotl(lane[0], 1) + std::rotl(lane[1], 7) + std::rotl(lane[2], 12) + std::rotl(lane[3], 18);
  h += n;
  for (; i + 8 <= n; i += 8) h = std::rotl(h ^ round(0, word(p + i)), 27) * P1 + P3;
  for (; i < n; ++i) h = std::rotl(h ^ (static_cast<unsigned char>(p[i]) * P1), 11) * P2;
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

// Appends fixed-width numbers (in the machine's byte order, which the header records) and
// texts with their length.
class Out {
 public:
  explicit Out(std::string& s) : s_(s) {}
  template <class T>
  void num(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    s_.append(b, sizeof(T));
  }
  void u8(std::uint8_t v) { num(v); }
  void u32(std::uint32_t v) { num(v); }
  void u64(std::uint64_t v) { num(v); }
  void i64(std::int64_t v) { num(v); }
  void text(std::string_view t) {
    u32(static_cast<std::uint32_t>(t.size()));
    s_.append(t);
  }
  void opt(const std::optional<std::int64_t>& v) {
    u8(v ? 1 : 0);
    i64(v.value_or(0));
  }
  void opt(const std::optional<std::string>& v) {
    u8(v ? 1 : 0);
    text(v ? std::string_view(*v) : std::string_view());
  }

 private:
  std::string& s_;
};

// Reads what `Out` wrote; any read past the end, or a count larger than the bytes left could
// hold, fails the reader for good.
class In {
 public:
  explicit In(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  bool ok() const { return ok_; }
  bool done() const { return ok_ && p_ == end_; }
  template <class T>
  T num() {
    T v{};
    if (!take(sizeof(T))) return v;
    std::memcpy(&v, p_ - sizeof(T), sizeof(T));
    return v;
  }
  std::uint8_t u8() { return num<std::uint8_t>(); }
  std::uint32_t u32() { return num<std::uint32_t>(); }
  std::uint64_t u64() { return num<std::uint64_t>(); }
  std::int64_t i64() { return num<std::int64_t>(); }
  std::string_view text() {
    std::uint32_t n = u32();
    if (!take(n)) return {};
    return {p_ - n, n};
  }
  // A count of items of at least `each` bytes.
  std::size_t count(std::size_t each) {
    std::uint32_t n = u32();
    if (!ok_ || n > static_cast<std::size_t>(end_ - p_) / each) return fail(), 0;
    return n;
  }
  bool flag() {
    std::uint8_t f = u8();
    if (f > 1) fail();
    return f == 1;
  }
  std::optional<std::int64_t> opt_i64() {
    bool has = flag();
    std::int64_t v = i64();
    if (!has) return std::nullopt;
    return v;
  }
  std::optional<std::string> opt_text() {
    std::optional<std::string_view> t = opt_view();
    if (!t) return std::nullopt;
    return std::string(*t);
  }
  // `opt_text` as a view into the bytes read.
  std::optional<std::string_view> opt_view() {
    bool has = flag();
    std::string_view t = text();
    if (!has) return std::nullopt;
    return t;
  }
  void fail() { ok_ = false; }
  // Where the next read begins.
  const char* position() const { return p_; }

 private:
  bool take(std::size_t n) {
    if (!ok_ || n > static_cast<std::size_t>(end_ - p_)) return ok_ = false;
    p_ += n;
    return true;
  }
  const char* p_;
  const char* end_;
  bool ok_ = true;
};

// A file of one body: an 8-byte mark naming the format, the version, a number whose bytes show
// the byte order, the body's size and its checksum, then the body.
inline constexpr std::uint32_t ORDER_MARK = 0x01020304;
inline constexpr std::size_t FRAME_HEADER = 8 + 4 + 4 + 8 + 8;

inline std::string framed(std::string_view mark, std::uint32_t version, std::string_view body) {
  std::string file(mark.substr(0, 8));
  file.resize(8, '\0');
  Out h(file);
  h.u32(version);
  h.u32(ORDER_MARK);
  h.u64(body.size());
  h.u64(checksum(body));
  file += body;
  return file;
}

// The body of a file `framed` wrote with this mark and version; none for any other file (another
// mark, version or byte order, cut short, damaged).
inline std::optional<std::string_view> unframed(std::string_view file, std::string_view mark, std::uint32_t version) {
  std::string padded(mark.substr(0, 8));
  padded.resize(8, '\0');
  if (file.size() < FRAME_HEADER || file.substr(0, 8) != padded) return std::nullopt;
  In head(file.substr(8, FRAME_HEADER - 8));
  const std::uint32_t v = head.u32(), order = head.u32();
  const std::uint64_t size = head.u64(), sum = head.u64();
  std::string_view body = file.substr(FRAME_HEADER);
  if (!head.done() || v != version || order != ORDER_MARK || size != body.size() || sum != checksum(body))
    return std::nullopt;
  return body;
}

}  // namespace binio
