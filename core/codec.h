// Byte codecs shared across the system: UUIDs, the two Base64 alphabets, hexadecimal and a
// SHA-256 digest. Decoders are strict: a text that is not exactly in the named form is refused,
// so every byte string has exactly one accepted encoding.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace codec {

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
// Standard alphabet, padded with "=" unless `pad` is false.
std::string base64_encode(std::string_view bytes, bool pad = true);
// Appends the padded standard encoding of `bytes` to `out` (a reused buffer grows only).
void base64_append(std::string& out, std::string_view bytes);
// Whether `text` is canonical padded standard Base64 (what `base64_decode` accepts), checked
// without decoding.
bool base64_valid(std::string_view text);
// URL-safe alphabet without padding; a "=" is refused.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

// The raw 32-byte SHA-256 digest.
std::string sha256(std::string_view bytes);
std::string hex(std::string_view bytes);
// The bytes of `hex`'s form: lower-case digits in pairs; none for anything else.
std::optional<std::string> unhex(std::string_view text);

// The path part of a file URI: every byte but the unreserved characters (A-Z, a-z, 0-9, "-",
// ".", "_", "~") and "/" as "%" and two upper-case hexadecimal digits, so that "?", "#", "%" or
// a blank in a file name stays part of the name.
std::string uri_path(std::string_view path);

}  // namespace codec
