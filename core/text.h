// Small text helpers shared by every area: UTF-8 decoding, checking and repair, the quoted form
// used inside error messages, trimming and splitting into lines and words, the single-quote form
// of shell words and the scrubbing of outside text for a terminal.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Decodes the UTF-8 sequence at s[i] into `cp` and returns its length, or 0 when the bytes there
// are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);

// Appends the UTF-8 form of the code point `cp` (which must be a valid scalar value).
void append_utf8(std::string& out, char32_t cp);

// The quoted form of a value inside a message: in double quotes, with a backslash before each
// double quote and backslash, \t \r \n \0 for those characters and \u{hex} for every other
// control character (U+0000..U+001F, U+007F..U+009F). Invalid UTF-8 bytes become \x{hex}.
std::string quoted(std::string_view value);

// A failed system call as the user reads it: the system's message, then " (os error N)".
std::string os_error(int code);

// `value` without the characters of `chars` at either end; by default ASCII white space (space,
// \t, \n, \v, \f and \r). The result is a view into `value`.
std::string_view trim(std::string_view value, std::string_view chars = " \t\n\v\f\r");

// The lines of `text` without their line feeds; a final line feed ends the last line rather than
// beginning an empty one, so "" gives none and "a\n\nb\n" gives "a", "" and "b". With
// `LineEnd::crlf` a carriage return at the end of a line goes too.
enum class LineEnd { lf, crlf };
std::vector<std::string_view> lines(std::string_view text, LineEnd end = LineEnd::lf);

// The words of `line`: its runs of characters other than ASCII white space.
std::vector<std::string_view> fields(std::string_view line);

// `value` with the ASCII letters A to Z lower-cased; every other byte stays as it is (UTF-8
// sequences too), whatever the process's locale. For names compared without case: header
// names, URL schemes and hosts, file extensions, hexadecimal ids.
std::string ascii_lower(std::string_view value);

// One shell word: the text in apostrophes, an apostrophe inside written as '\''.
std::string shell_quote(std::string_view value);

// The one scrubbing of outside text for a terminal: every control character (C0 below U+0020,
// DEL U+007F and C1 U+0080..U+009F) and every byte that is not part of well-formed UTF-8 becomes
// '?', so no escape sequence in a name, path or label ever reaches the terminal raw.
std::string printable(std::string_view value);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view value);

// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view value);

// The text with its first character upper-cased by the full Unicode mapping, which may give
// several characters ("\u00dfa" gives "SSa", "\u01c6emal" gives "\u01c4emal"); the rest stays as it
// is. A first character without an upper case, or bytes that are not UTF-8, stay unchanged. The
// mapping is libunistring's, loaded on first use; without it only ASCII letters are mapped.
std::string upper_first(std::string_view value);

}  // namespace text
