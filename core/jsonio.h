// The system's one JSON writer and strict reader. Records keep their members in declaration
// order (`Json` preserves insertion order); the writer escapes a double quote, a backslash,
// \b \t \n \f \r, every other character below U+0020 as \u00xx (lower-case hex), and writes
// everything else, "/" and U+007F and non-ASCII included, as it is. Invalid UTF-8 in a string
// is written as U+FFFD. Numbers take the one form of jsonio/number.h.
//
// Records are written and read through their declarative bindings (jsonio/record.h). The one
// other JSON reader is simdjson, kept for the hot paths that read years of agent logs without
// building a tree: the usage entries and the session id a transcript records (usage/entry,
// usage/codex, usage/paths), the insights scans with the shards of their fold cache (whose
// records have no binding: insights/json.h writes them), the hourly activity file
// (insights/activity), the insights replies of paired machines (up to 64 MiB each), and a
// terminal's lines, one a keystroke or a frame: the frames the desktop relays and the typing the
// attach child reads. Nothing else reads with it. Beside these, a Codex token report written in
// Codex's compact form is read by a strict scanner of that form (usage/codex/parse.cpp), which
// leaves every other form to simdjson.
//
// This header pulls in nlohmann/json: include it from .cpp files and *_json.h headers only; other
// headers name the value through jsonio_fwd.h.
#pragma once
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/jsonio/number.h"
#include "core/jsonio_fwd.h"

namespace jsonio {

// Two-blank indentation, `"key": value`, one member or element per line, "[]" and "{}" for
// empty containers; no final line feed.
std::string pretty(const Json& value);

// No white space at all.
std::string compact(const Json& value);

// The JSON string form of a text, quotes included.
std::string string_literal(std::string_view text);
// Appends `string_literal(text)`.
void append_string_literal(std::string& out, std::string_view text);
// Appends `pretty(value)` as it stands `depth` levels into a larger pretty document: every line
// after the first indented by 2 * depth more blanks.
void append_pretty(std::string& out, const Json& value, std::size_t depth);

// The value with the members of every object, at any depth, in ascending byte order of their
// keys (for formats that sort their keys).
Json sorted_keys(const Json& value);

// Adds a member at the end of an object without looking for its key among the members already
// there, as `object[key]` does: an object built that way one member at a time costs the square
// of its members. The caller vouches that the key is new (the keys of a std::map, say); a
// repeated one would be written twice.
void append_member(Json& object, std::string key, Json value);

// How deep arrays and objects may nest in a text that `parse` reads. The system's own documents
// nest a few levels; a text from outside is bounded only by its length, and a line of a megabyte
// can nest half a million arrays, more than copying or writing the value (both recursive) can
// take on a thread's stack.
inline constexpr std::size_t MAX_DEPTH = 128;

// Parses one JSON value with optional surrounding white space and nothing after it. Arrays and
// objects nested more than `max_depth` deep are an error, "nesting deeper than N", found before
// any value is built; a reader with a protocol of its own passes its own bound.
// The error is the parser's description of the fault followed by " at line L column C" (from 1)
// when it knows where the fault lies; it never quotes the text (which may be a secret).
// An object keeps its members in the order of the text, and a key repeated within one object
// keeps the place where it first came with the value it was given last. The time taken grows
// with the text's length, whatever the number of members an object has.
std::expected<Json, std::string> parse(std::string_view text, std::size_t max_depth = MAX_DEPTH);

// As `parse` (with its bound), and a key repeated within one object (at any depth) is an error:
// "duplicate key \"name\"". With `checked` not empty, only the keys it lists count; formats
// that skip unknown keys pass their known ones so that a repeated unknown key is skipped too.
std::expected<Json, std::string> parse_strict(std::string_view text,
                                              std::initializer_list<std::string_view> checked = {});

}  // namespace jsonio
