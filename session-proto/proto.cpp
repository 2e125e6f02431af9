/*
 * Turns session records into bytes and back, and cuts a byte stream into frames. An encoder puts
 * the fields of a record into a Writer one after another and ends with finish; the matching
 * decoder pulls the same fields in the same order from a Reader, so the two must change together.
 * Variant records begin with their index, which the decoders repeat as literal case numbers.
 * Framing knows nothing of records: it puts a length before a payload, and FrameDecoder gathers
 * pushed bytes until next_frame can hand out a whole payload.
 */
#include "session-proto/proto.h"

#include <cstring>

namespace proto {

namespace {

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view s) {
  // Collects the code point of each sequence and then checks its range. For E2 82 AC the lead byte
  // gives 2, the next makes 0x82 and the last 0x20AC, which a three-byte form may hold.
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    // The high bits of the lead byte give the length. A stray continuation byte (0x80 to 0xBF) or
    // a byte from 0xF8 up fits none of the patterns and is refused.
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
    else return false;
    // Must come before the loop below, which reads s[i + k] unchecked; a sequence cut off by the
    // end of the text is refused here.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses a value that fits a shorter form: C0 80 has length 2 but gives 0, below 0x80.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Gathers one encoding in `out`. A bad text only clears `ok` and writing goes on, so encoders need
// no check after each field and finish reports the failure once.
class Writer {
 public:
  // Writes seven bits per byte, lowest first, with the high bit set while more follow. 300 (0x12C)
  // becomes AC 02; zero still takes one byte.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  // Zig-zag keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. The left shift is
  // done unsigned so that large values cannot overflow a signed type, while v >> 31 gives all ones
  // for a negative number.
  void i32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    varint((u << 1) ^ static_cast<std::uint32_t>(v >> 31));
  }
  void boolean(bool b) { out.push_back(b ? 1 : 0); }
  void text(std::string_view s) {
    if (!valid_utf8(s)) ok = false;
    varint(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
  void optional_text(const std::optional<std::string>& s) {
    boolean(s.has_value());
    if (s) text(*s);
  }
  // Moves `out` away, so this is the last call on a Writer.
  std::expected<Bytes, ProtocolError> finish() {
    if (!ok) return std::unexpected(ProtocolError{ProtocolError::Kind::Encode, "text is not valid UTF-8"});
    return std::move(out);
  }
  Bytes out;
  bool ok = true;
};

// The result converts to an expected of any value type, which lets Reader methods with different
// results return it directly.
std::unexpected<ProtocolError> decode_error(std::string detail) {
  return std::unexpected(ProtocolError{ProtocolError::Kind::Decode, std::move(detail)});
}

// A cursor over borrowed bytes, which must outlive it. `pos` never passes in.size(), which the
// subtraction in raw relies on. A failed read may already have moved `pos`, so decoding stops at
// the first error.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : in(b) {}

  // Callers pass 5 for a 32-bit value and 10 for a 64-bit one. Forms longer than needed are
  // accepted: 80 00 reads as 0.
  std::expected<std::uint64_t, ProtocolError> varint(unsigned max_bytes) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      if (pos >= in.size()) return decode_error("unexpected end of input");
      std::uint8_t b = in[pos++];
      if (i == max_bytes - 1) {
        // The last permitted byte may only carry the bits left in the value.
        std::uint8_t limit = max_bytes == 5 ? 0x0F : 0x01;
        // Before a fifth byte 28 bits are read, leaving 4 (0x0F); before a tenth 63 are, leaving
        // 1. A set high bit exceeds both limits, so a number cannot run on past its last byte.
        if (b > limit) return decode_error("invalid varint");
      }
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return decode_error("invalid varint");
  }
  std::expected<std::uint64_t, ProtocolError> u64() { return varint(10); }
  std::expected<std::uint32_t, ProtocolError> u32() {
    auto v = varint(5);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
  }
  std::expected<std::int32_t, ProtocolError> i32() {
    auto v = u32();
    if (!v) return std::unexpected(v.error());
    // Undoes the zig-zag: the right-hand part is 0 for an even number and all ones for an odd one.
    // 3 gives 1 ^ 0xFFFFFFFF, which is -2.
    return static_cast<std::int32_t>((*v >> 1) ^ (~(*v & 1) + 1));
  }
  std::expected<bool, ProtocolError> boolean() {
    if (pos >= in.size()) return decode_error("unexpected end of input");
    std::uint8_t b = in[pos++];
    if (b > 1) return decode_error("invalid bool");
    return b == 1;
  }
  // Returns a view into `in`; text and bytes copy it, so decoded records do not depend on the
  // input buffer.
  std::expected<std::span<const std::uint8_t>, ProtocolError> raw() {
    auto n = varint(10);
    if (!n) return std::unexpected(n.error());
    // Compares with what is left instead of adding to `pos`, since a huge length could wrap the
    // sum. It also comes before any copy, so a false length allocates nothing.
    if (*n > in.size() - pos) return decode_error("unexpected end of input");
    auto s = in.subspan(pos, static_cast<std::size_t>(*n));
    pos += static_cast<std::size_t>(*n);
    return s;
  }
  std::expected<std::string, ProtocolError> text() {
    auto r = raw();
    if (!r) return std::unexpected(r.error());
    std::string s(reinterpret_cast<const char*>(r->data()), r->size());
    if (!valid_utf8(s)) return decode_error("text is not valid UTF-8");
    return s;
  }
  std::expected<Bytes, ProtocolError> bytes() {
    auto r = raw();
    if (!r) return std::unexpected(r.error());
    return Bytes(r->begin(), r->end());
  }
  std::expected<std::optional<std::string>, ProtocolError> optional_text() {
    if (pos >= in.size()) return decode_error("unexpected end of input");
    // The tag is the byte that Writer::optional_text writes through boolean: 0 for none, 1 when a
    // text follows.
    std::uint8_t tag = in[pos++];
    if (tag == 0) return std::optional<std::string>();
    if (tag != 1) return decode_error("invalid option tag");
    auto t = text();
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>(std::move(*t));
  }

  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
};

// Unwraps one field or returns its error from the enclosing function.
#define PROTO_TRY(var, expr)                                 \
  auto var##_r = (expr);                                     \
  if (!var##_r) return std::unexpected(var##_r.error());     \
  auto var = std::move(*var##_r)

}  // namespace

std::string ProtocolError::display() const {
  return (kind == Kind::Encode ? "failed to encode message: " : "failed to decode message: ") + detail;
}

std::string OversizedFrame::display() const {
  return "oversized frame: " + std::to_string(length) + " bytes";
}

std::expected<Bytes, ProtocolError> encode(const Hello& r) {
  Writer w;
  w.text(r.token);
  w.text(r.client);
  w.text(r.extra);
  return w.finish();
}

std::expected<Bytes, ProtocolError> encode(const Welcome& r) {
  Writer w;
  w.text(r.user);
  w.text(r.version);
  return w.finish();
}

std::expected<Bytes, ProtocolError> encode(const ExecRequest& r) {
  Writer w;
  // The index is the position in the variant, so reordering the alternatives of ExecRequest
  // changes the wire format and breaks the case numbers in decode_exec_request.
  w.varint(r.index());
  if (auto* e = std::get_if<Exec>(&r)) {
    w.text(e->command);
    w.boolean(e->resumable);
    w.boolean(e->forward_agent);
  } else if (auto* s = std::get_if<Resume>(&r)) {
    w.text(s->token);
    w.varint(s->last_seq_seen);
  } else {
    w.text(std::get<AgentChannel>(r).token);
  }
  return w.finish();
}

std::expected<SplitRecord, ProtocolError> encode_split(const ChannelMessage& m) {
  Writer w;
  std::span<const std::uint8_t> tail;
  w.varint(m.index());
  // An alternative with no branch here, Cancel, is encoded as its index alone.
  std::visit(
      [&w, &tail](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Started>) w.optional_text(v.resume_token);
        else if constexpr (std::is_same_v<T, Denied>) w.text(v.reason);
        else if constexpr (std::is_same_v<T, Stdin> || std::is_same_v<T, Stdout> || std::is_same_v<T, Stderr>) {
          // The length goes into the head and only the bytes themselves into the tail. Stdout with
          // seq 300 and three bytes gives the head 04 AC 02 03.
          w.varint(v.seq);
          w.varint(v.data.size());
          tail = v.data;
        } else if constexpr (std::is_same_v<T, StdinEof> || std::is_same_v<T, Ack>) w.varint(v.seq);
        else if constexpr (std::is_same_v<T, Exit>) {
          w.varint(v.seq);
          w.i32(v.code);
        } else if constexpr (std::is_same_v<T, AgentOpen> || std::is_same_v<T, AgentClose>) w.varint(v.id);
        else if constexpr (std::is_same_v<T, AgentData>) {
          w.varint(v.id);
          w.varint(v.data.size());
          tail = v.data;
        }
      },
      m);
  auto head = w.finish();
  if (!head) return std::unexpected(head.error());
  return SplitRecord{std::move(*head), tail};
}

// Joins the two parts of encode_split, so both ways of encoding give the same bytes.
std::expected<Bytes, ProtocolError> encode(const ChannelMessage& m) {
  auto split = encode_split(m);
  if (!split) return std::unexpected(split.error());
  Bytes out;
  out.reserve(split->head.size() + split->tail.size());
  out.insert(out.end(), split->head.begin(), split->head.end());
  out.insert(out.end(), split->tail.begin(), split->tail.end());
  return out;
}

std::expected<Hello, ProtocolError> decode_hello(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  PROTO_TRY(token, r.text());
  PROTO_TRY(client, r.text());
  PROTO_TRY(extra, r.text());
  return Hello{std::move(token), std::move(client), std::move(extra)};
}

std::expected<Welcome, ProtocolError> decode_welcome(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  PROTO_TRY(user, r.text());
  PROTO_TRY(version, r.text());
  return Welcome{std::move(user), std::move(version)};
}

std::expected<ExecRequest, ProtocolError> decode_exec_request(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  PROTO_TRY(index, r.u32());
  switch (index) {
    // Each case needs its own braces because PROTO_TRY declares variables: `token` occurs in two
    // cases, and a jump past an initialisation does not compile.
    case 0: {
      PROTO_TRY(command, r.text());
      PROTO_TRY(resumable, r.boolean());
      PROTO_TRY(forward, r.boolean());
      return Exec{std::move(command), resumable, forward};
    }
    case 1: {
      PROTO_TRY(token, r.text());
      PROTO_TRY(seq, r.u64());
      return Resume{std::move(token), seq};
    }
    case 2: {
      PROTO_TRY(token, r.text());
      return AgentChannel{std::move(token)};
    }
    default:
      return decode_error("invalid variant index " + std::to_string(index));
  }
}

std::expected<ChannelMessage, ProtocolError> decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  PROTO_TRY(index, r.u32());
  switch (index) {
    case 0: {
      PROTO_TRY(token, r.optional_text());
      return Started{std::move(token)};
    }
    case 1: {
      PROTO_TRY(reason, r.text());
      return Denied{std::move(reason)};
    }
    // Records with the same layout share a case and are told apart by index, which follows the
    // order of the alternatives in ChannelMessage.
    case 2: case 4: case 5: {
      PROTO_TRY(seq, r.u64());
      PROTO_TRY(data, r.bytes());
      if (index == 2) return Stdin{seq, std::move(data)};
      if (index == 4) return Stdout{seq, std::move(data)};
      return Stderr{seq, std::move(data)};
    }
    case 3: case 7: {
      PROTO_TRY(seq, r.u64());
      if (index == 3) return StdinEof{seq};
      return Ack{seq};
    }
    case 6: {
      PROTO_TRY(seq, r.u64());
      PROTO_TRY(code, r.i32());
      return Exit{seq, code};
    }
    case 8: case 10: {
      PROTO_TRY(id, r.u64());
      if (index == 8) return AgentOpen{id};
      return AgentClose{id};
    }
    case 9: {
      PROTO_TRY(id, r.u64());
      PROTO_TRY(data, r.bytes());
      return AgentData{id, std::move(data)};
    }
    case 11:
      return Cancel{};
    default:
      return decode_error("invalid variant index " + std::to_string(index));
  }
}

// A payload of 300 bytes gets the header 00 00 01 2C. The size is not compared with MAX_FRAME
// here; keeping within it is up to the caller, as next_frame refuses more.
Bytes frame(std::span<const std::uint8_t> payload) {
  Bytes out(4 + payload.size());
  auto n = static_cast<std::uint32_t>(payload.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  if (!payload.empty()) std::memcpy(out.data() + 4, payload.data(), payload.size());
  return out;
}

void FrameDecoder::push(std::span<const std::uint8_t> bytes) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Bytes>, OversizedFrame> FrameDecoder::next_frame() {
  std::size_t have = buffer_.size() - start_;
  if (have < 4) return std::nullopt;
  const std::uint8_t* p = buffer_.data() + start_;
  std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
  // Tested before waiting for the payload, so an oversized one is never gathered. `start_` stays
  // where it is, and later calls report the same header again.
  if (n > MAX_FRAME) return std::unexpected(OversizedFrame{n});
  // The header is left unconsumed and is read again on the next call.
  if (have < std::size_t(n) + 4) return std::nullopt;
  // Copied before the compaction below, which would leave `p` pointing at moved or dropped bytes.
  Bytes payload(p + 4, p + 4 + n);
  start_ += std::size_t(n) + 4;
  // Drop consumed bytes once they outweigh what is left, so the buffer never grows without bound.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
    // Erasing moves the remaining bytes to the front, so it waits until fewer bytes are moved than
    // dropped. With 200000 buffered and 120000 consumed, 80000 are moved; with 90000 consumed
    // nothing happens yet.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return std::optional<Bytes>(std::move(payload));
}

}  // namespace proto
