// The byte codecs of the notification system: registration ids (UUIDs), the two Base64
// alphabets the phone and the relay use, and a SHA-256 digest. Decoders are strict: a text
// that is not exactly in the named form is refused.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace notify::codec {

using Uuid = std::array<std::uint8_t, 16>;

// A UUID in any of its standard text forms: hyphenated, 32 plain hexadecimal digits, in braces,
// or as "urn:uuid:" and the hyphenated form; letters in either case.
std::optional<Uuid> parse_uuid(std::string_view text);
// The hyphenated lower-case form (36 characters).
std::string format_uuid(const Uuid& id);
// A fresh random version-4 UUID; none when the random source fails.
std::optional<Uuid> random_uuid();

// Standard alphabet with "=" padding required.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet without padding; a "=" is refused.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

// The raw 32-byte SHA-256 digest.
std::string sha256(std::string_view bytes);
std::string hex(std::string_view bytes);

}  // namespace notify::codec
