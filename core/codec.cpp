/*
 * Converts between bytes and their text forms: UUIDs, base64 in two alphabets, hex and
 * percent-encoded paths, with SHA-256 and random UUIDs beside them. The UUID forms all narrow down
 * to one parser of 32 hex digits, and both base64 alphabets share one encoder and one decoder,
 * told apart by alphabet, lookup table and padding flag. Parsers are strict and answer malformed
 * input with none, never with a partial result. The only shared state is constant tables, so calls
 * need no particular order.
 */
#include "core/codec.h"

#include <sys/random.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cstdint>

namespace codec {

namespace {

// Gives -1 for a non-digit; callers must test for it before shifting the value into a byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes digits of either case, two to a byte with the high half first: "4b" gives 4 << 4 | 11 =
// 0x4b.
std::optional<Uuid> from_plain(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  Uuid id{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = std::uint8_t(hi << 4 | lo);
  }
  return id;
}

std::optional<Uuid> from_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Refuses both a missing hyphen at one of the four places and a stray one elsewhere, so
    // exactly 32 characters are left for `from_plain`.
    if (dash_place != (text[i] == '-')) return std::nullopt;
    if (!dash_place) digits += text[i];
  }
  return from_plain(digits);
}

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URLSAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends the encoding of `bytes` to `out`.
void encode_into(std::string& out, std::string_view bytes, std::string_view alphabet, bool pad) {
  std::size_t whole = bytes.size() / 3, rest = bytes.size() % 3;
  const std::size_t start = out.size();
  // Sized once for the final length: one left-over byte takes 2 characters unpadded and two take
  // 3, while padding makes either 4. The resize may move the buffer, so `bytes` must not point
  // into `out`, and `o` is taken only afterwards.
  out.resize(start + whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
  char* o = out.data() + start;
  auto at = [&](std::size_t k) { return std::uint32_t(std::uint8_t(bytes[k])); };
  for (std::size_t g = 0, i = 0; g < whole; ++g, i += 3) {
    std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    *o++ = alphabet[n >> 18];
    *o++ = alphabet[(n >> 12) & 63];
    *o++ = alphabet[(n >> 6) & 63];
    *o++ = alphabet[n & 63];
  }
  if (rest > 0) {
    std::size_t i = whole * 3;
    // The missing low bytes count as zero. The single byte "M" (0x4D) gives n = 0x4D0000, places
    // 19 and 16, so "TQ" and, padded, "TQ==".
    std::uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    *o++ = alphabet[n >> 18];
    *o++ = alphabet[(n >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(n >> 6) & 63];
    if (pad)
      while (o != out.data() + out.size()) *o++ = '=';
  }
}

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  encode_into(out, bytes, alphabet, pad);
  return out;
}

using Sextets = std::array<std::int8_t, 256>;

// Each byte's place in `alphabet`, or -1.
constexpr Sextets sextets_of(std::string_view alphabet) {
  Sextets table{};
  table.fill(-1);
  // Indexed through an unsigned byte, so characters above 0x7F find their -1 entry instead of a
  // negative index.
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[std::uint8_t(alphabet[i])] = std::int8_t(i);
  return table;
}

constexpr Sextets STANDARD_SEXTETS = sextets_of(STANDARD);
constexpr Sextets URLSAFE_SEXTETS = sextets_of(URLSAFE);

// Decodes groups of the alphabet whose places `sextets` gives; `pad` says whether the text must
// be padded to whole groups. Unused low bits of the last character must be zero, so every byte
// string has one encoding.
std::optional<std::string> decode(std::string_view text, const Sextets& sextets, bool pad) {
  if (pad) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two signs are stripped; a third stays in the text and fails the table lookup, as "="
    // is in neither alphabet.
    std::size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
    if (pads > 0 && (text.size() + pads) % 4 != 0) return std::nullopt;
  }
  const std::size_t rest = text.size() % 4, whole = text.size() - rest;
  // One left-over character holds six bits, too few for a byte.
  if (rest == 1) return std::nullopt;
  std::string out(whole / 4 * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  auto at = [&](std::size_t i) -> std::int32_t { return sextets[std::uint8_t(text[i])]; };
  char* o = out.data();
  // Four characters make three bytes; a character outside the alphabet makes some place negative.
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::int32_t a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    // Places run from 0 to 63 and a foreign character gives -1, so the OR is negative exactly when
    // at least one of the four is foreign.
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t n = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
    *o++ = char(n >> 16);
    *o++ = char(n >> 8);
    *o++ = char(n);
  }
  if (rest > 0) {
    const std::int32_t a = at(whole), b = at(whole + 1), c = rest == 3 ? at(whole + 2) : 0;
    if ((a | b | c) < 0) return std::nullopt;
    *o++ = char(a << 2 | b >> 4);
    if (rest == 2) {
      // Two characters carry 12 bits for one byte, so the low four must be zero: "TQ==" decodes to
      // "M", while "TR==" would give the same byte and is refused.
      if ((b & 0x0f) != 0) return std::nullopt;
      return out;
    }
    *o++ = char((b & 0x0f) << 4 | c >> 2);
    // Three characters carry 18 bits for two bytes, which leaves two spare bits that must be zero.
    if ((c & 0x03) != 0) return std::nullopt;
  }
  return out;
}

}  // namespace

// The length picks the form: 32 plain digits, 36 with hyphens, 38 in braces, 45 after "urn:uuid:".
// The prefix must be lower case, though the digits may be either.
std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 32) return from_plain(text);
  if (text.size() == 36) return from_hyphenated(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return from_hyphenated(text.substr(1, 36));
  if (text.size() == 45 && text.starts_with("urn:uuid:")) return from_hyphenated(text.substr(9));
  return std::nullopt;
}

std::string format_uuid(const Uuid& id) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += DIGITS[id[i] >> 4];
    out += DIGITS[id[i] & 15];
  }
  return out;
}

std::optional<Uuid> random_uuid() {
  Uuid id{};
  if (::getentropy(id.data(), id.size()) != 0) return std::nullopt;
  // Marks the UUID as version 4 in the high half of byte 6 and as the standard variant in the top
  // two bits of byte 8: 0xAB becomes 0x4B, and 0xFF becomes 0xBF. The other 122 bits stay random.
  id[6] = std::uint8_t((id[6] & 0x0f) | 0x40);
  id[8] = std::uint8_t((id[8] & 0x3f) | 0x80);
  return id;
}

std::optional<std::string> base64_decode(std::string_view text) { return decode(text, STANDARD_SEXTETS, true); }
std::string base64_encode(std::string_view bytes, bool pad) { return encode(bytes, STANDARD, pad); }
void base64_append(std::string& out, std::string_view bytes) { encode_into(out, bytes, STANDARD, true); }

// Accepts the same texts as `base64_decode` without building the output, so the two must be
// changed together.
bool base64_valid(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  auto sextet = [](char c) { return STANDARD_SEXTETS[std::uint8_t(c)]; };
  // Only the last four characters may hold padding, so they are kept back and everything before
  // them must be plain alphabet.
  std::string_view body = text.substr(0, text.size() - 4);
  // Whole blocks by range tests without a branch a byte, which the compiler turns into vector
  // compares (a terminal's frames check tens of MiB a second this way); the rest by the table.
  constexpr std::size_t BLOCK = 64;
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  std::size_t i = 0;
  for (; i + BLOCK <= body.size(); i += BLOCK) {
    unsigned bad = 0;
    for (std::size_t k = 0; k < BLOCK; ++k) {
      const unsigned char c = p[i + k];
      // Each subtraction wraps in an unsigned byte, so one comparison tests both ends of a range:
      // '0' - 'A' is -17, wraps to 239 and is not below 26.
      bad |= !(unsigned(std::uint8_t(c - 'A') < 26) | unsigned(std::uint8_t(c - 'a') < 26) |
               unsigned(std::uint8_t(c - '0') < 10) | unsigned(c == '+') | unsigned(c == '/'));
    }
    if (bad != 0) return false;
  }
  for (; i < body.size(); ++i)
    if (sextet(body[i]) < 0) return false;
  std::string_view last = text.substr(text.size() - 4);
  auto a = sextet(last[0]), b = sextet(last[1]);
  if (a < 0 || b < 0) return false;
  // A "=" in third place needs another after it, and the spare bits must be zero as in `decode`.
  if (last[2] == '=') return last[3] == '=' && (b & 0x0f) == 0;
  auto c = sextet(last[2]);
  if (c < 0) return false;
  if (last[3] == '=') return (c & 0x03) == 0;
  return sextet(last[3]) >= 0;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  return decode(text, URLSAFE_SEXTETS, false);
}
std::string base64url_encode(std::string_view bytes) { return encode(bytes, URLSAFE, false); }

// Returns the raw digest bytes, not text; `hex` makes them printable.
std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

// Works byte by byte and keeps "/", so the path's segments survive: a space becomes "%20" and "é"
// becomes "%C3%A9". A "%" is itself escaped, so a path must not be passed through twice: "%20"
// would become "%2520".
std::string uri_path(std::string_view path) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += DIGITS[c >> 4];
      out += DIGITS[c & 15];
    }
  }
  return out;
}

// The reverse of `hex`: an odd length or a non-digit gives none, while an empty text gives an
// empty string.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // Lower-case digits only, as `hex` writes them.
    if (std::isupper(static_cast<unsigned char>(text[i])) || std::isupper(static_cast<unsigned char>(text[i + 1])))
      return std::nullopt;
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi << 4 | lo));
  }
  return out;
}

}  // namespace codec
