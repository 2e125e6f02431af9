/*
 * Turns JSON messages into typed commands, commands into control lines, and puts lines on a socket
 * or key bytes on a terminal. `decode` and `encode` share name tables whose order must match the
 * enums and the variant. `decode` bounds numbers only by their type, so the geometry limits of
 * `check_resize` are a separate step for the caller. `encode_lines` splits a long input into lines
 * that have to be written in order. The two socket writers shut the socket down on failure, so
 * that no later line can join a half-written one; `write_keys` leaves its descriptor open.
 */
#include "desktop/terminal/cmd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/codec.h"
#include "desktop/host/decode.h"
#include "core/jsonio.h"

namespace terminal::cmd {

using jsonio::Json;

namespace {

using decode::invalid_type;

// Typed access to the members of one JSON object, held by reference, so the object must outlive
// the reader and the pointers it gives out. `decode` checks that the value is an object before it
// makes one. Errors come back as text and name the member or the expected type.
struct Reader {
  const Json& v;

  // There are three results: an error for an absent required member, nullptr for an absent
  // optional one, otherwise a pointer into `v`. A member that is JSON null counts as present, so
  // the callers that allow null test for it themselves.
  std::expected<const Json*, std::string> member(const char* key, bool required) const {
    auto it = v.find(key);
    if (it == v.end()) {
      if (required) return std::unexpected("missing field `" + std::string(key) + "`");
      return nullptr;
    }
    return &*it;
  }

  template <class T>
  std::expected<T, std::string> number(const char* key, std::uint64_t max, const char* what) const {
    // Being required, the member is never nullptr once the error is ruled out, so the double
    // dereference below holds.
    auto m = member(key, true);
    if (!m) return std::unexpected(m.error());
    return read_number<T>(**m, max, what);
  }

  template <class T>
  static std::expected<T, std::string> read_number(const Json& j, std::uint64_t max, const char* what) {
    // The bound is tested on the 64-bit value, before the cast could cut it. With a `max` of 255,
    // 300 falls to the next branch and gives "invalid value: integer `300`, expected u8"; a
    // negative integer goes there too, while 5.0 or a string is a type error.
    if (j.is_number_unsigned() && j.get<std::uint64_t>() <= max) return static_cast<T>(j.get<std::uint64_t>());
    if (j.is_number_integer() || j.is_number_unsigned())
      return std::unexpected("invalid value: integer `" + j.dump() + "`, expected " + what);
    return std::unexpected(invalid_type(j, what));
  }

  template <class T>
  std::expected<std::optional<T>, std::string> maybe_number(const char* key, std::uint64_t max, const char* what) const {
    auto m = member(key, false);
    if (!m) return std::unexpected(m.error());
    // An absent member and an explicit null mean the same: no value.
    if (*m == nullptr || (*m)->is_null()) return std::optional<T>();
    auto n = read_number<T>(**m, max, what);
    if (!n) return std::unexpected(n.error());
    return std::optional<T>(*n);
  }

  std::expected<std::optional<std::string>, std::string> maybe_text(const char* key) const {
    auto m = member(key, false);
    if (!m) return std::unexpected(m.error());
    if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>();
    if (!(*m)->is_string()) return std::unexpected(invalid_type(**m, "a string"));
    return std::optional<std::string>((*m)->get<std::string>());
  }

  // Maps a string to the enumerator with the same index in `names`, so the table must list the
  // names in the order of the enum's values. The comparison is exact, including case.
  template <class E, size_t N>
  std::expected<E, std::string> name(const char* key, const std::array<std::string_view, N>& names) const {
    auto m = member(key, true);
    if (!m) return std::unexpected(m.error());
    if (!(*m)->is_string()) return std::unexpected(invalid_type(**m, "a string"));
    auto s = (*m)->get<std::string>();
    for (size_t i = 0; i < N; ++i)
      if (names[i] == s) return static_cast<E>(i);
    std::string expected;
    // Joins the names as prose: the three buttons give "`left`, `middle` or `right`".
    for (size_t i = 0; i < N; ++i) expected += (i ? (i + 1 == N ? " or `" : ", `") : "`") + std::string(names[i]) + "`";
    return std::unexpected("unknown variant `" + s + "`, expected " + (N == 1 ? "`" + std::string(names[0]) + "`" : expected));
  }
};

// These tables serve both directions: `name` casts an index to an enumerator, and `encode` indexes
// by the enumerator. A new enumerator needs its name at the same place here.
constexpr std::array<std::string_view, 2> KINDS{"foreground", "background"};
constexpr std::array<std::string_view, 1> KEYS{"enter"};
constexpr std::array<std::string_view, 2> DIRS{"up", "down"};
constexpr std::array<std::string_view, 4> ACTIONS{"down", "up", "drag", "move"};
constexpr std::array<std::string_view, 3> BUTTONS{"left", "middle", "right"};

// In the order of TermCmd's alternatives, because `encode` picks the name by the variant's index.
// `decode` compares with literals of its own, so a new message needs a branch there as well.
constexpr std::array<std::string_view, 8> TYPES{"terminal.theme", "terminal.input", "terminal.key",
                                                "terminal.resize", "terminal.focus", "terminal.scroll",
                                                "terminal.mouse", "terminal.events"};

// A member named twice in one object at the top level of `raw`.
std::optional<std::string> repeated_member(std::string_view raw) {
  // No text was given, so there is nothing to check for repeats; `decode` then goes by the parsed
  // value alone.
  if (raw.empty()) return std::nullopt;
  auto strict = jsonio::parse_strict(raw);
  if (!strict) return strict.error();
  return std::nullopt;
}

// Unwraps an expected into a new variable `var`, or returns its error from the enclosing function.
// It expands to several statements, so it cannot be the body of an if without braces.
#define TRY(var, expr)                                   \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r

}  // namespace

// The first problem found is the one reported: the value's kind, then repeated members, then the
// type, then the members in the order each branch reads them.
std::expected<TermCmd, std::string> decode(const Json& v, std::string_view raw) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum TermCmd"));
  if (auto repeated = repeated_member(raw)) return std::unexpected(*repeated);
  auto it = v.find("type");
  if (it == v.end()) return std::unexpected(std::string("missing field `type`"));
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  std::string type = *it;
  Reader r{v};
  constexpr auto U8 = std::numeric_limits<std::uint8_t>::max();
  constexpr auto U16 = std::numeric_limits<std::uint16_t>::max();
  constexpr auto U32 = std::numeric_limits<std::uint32_t>::max();
  if (type == "terminal.theme") {
    TRY(kind, (r.name<ThemeColorKind>("kind", KINDS)));
    TRY(color_json, r.member("color", true));
    if (!color_json->is_object()) return std::unexpected(invalid_type(*color_json, "struct ThemeColor"));
    // A reader of the nested object, so its errors name `r`, `g` or `b` alone.
    Reader c{*color_json};
    TRY(red, c.number<std::uint8_t>("r", U8, "u8"));
    TRY(green, c.number<std::uint8_t>("g", U8, "u8"));
    TRY(blue, c.number<std::uint8_t>("b", U8, "u8"));
    return Theme{kind, {red, green, blue}};
  }
  if (type == "terminal.input") {
    // Both members are optional: an input with neither is accepted and encodes as a line with only
    // its type.
    TRY(text, r.maybe_text("text"));
    TRY(bytes, r.maybe_text("bytes"));
    return Input{text, bytes};
  }
  if (type == "terminal.key") {
    TRY(key, (r.name<TermKeyName>("key", KEYS)));
    TRY(mods, r.number<std::uint8_t>("modifiers", U8, "u8"));
    return Key{key, mods};
  }
  if (type == "terminal.resize") {
    TRY(cols, r.number<std::uint16_t>("cols", U16, "u16"));
    TRY(rows, r.number<std::uint16_t>("rows", U16, "u16"));
    TRY(cw, r.maybe_number<std::uint32_t>("cell_width_px", U32, "u32"));
    TRY(ch, r.maybe_number<std::uint32_t>("cell_height_px", U32, "u32"));
    // Zero stands for a pixel size that was not given; `encode` leaves it out again, and
    // `check_resize` accepts it only when both are zero.
    return Resize{cols, rows, cw.value_or(0), ch.value_or(0)};
  }
  if (type == "terminal.focus") {
    TRY(m, r.member("focused", true));
    if (!m->is_boolean()) return std::unexpected(invalid_type(*m, "a boolean"));
    return Focus{m->get<bool>()};
  }
  if (type == "terminal.scroll") {
    TRY(dir, (r.name<ScrollDir>("direction", DIRS)));
    TRY(lines, r.number<std::uint16_t>("lines", U16, "u16"));
    // The position stays optional instead of defaulting to 0, since 0 is a value the page can
    // send.
    TRY(column, r.maybe_number<std::uint16_t>("column", U16, "u16"));
    TRY(row, r.maybe_number<std::uint16_t>("row", U16, "u16"));
    return Scroll{dir, lines, column, row};
  }
  if (type == "terminal.mouse") {
    TRY(action, (r.name<MouseAction>("action", ACTIONS)));
    TRY(button, (r.name<MouseButton>("button", BUTTONS)));
    TRY(column, r.number<std::uint16_t>("column", U16, "u16"));
    TRY(row, r.number<std::uint16_t>("row", U16, "u16"));
    TRY(mods, r.number<std::uint8_t>("modifiers", U8, "u8"));
    return Mouse{action, button, column, row, mods};
  }
  if (type == "terminal.events") return Events{};
  std::string expected;
  for (size_t i = 0; i < TYPES.size(); ++i)
    expected += (i ? (i + 1 == TYPES.size() ? " or `" : ", `") : "`") + std::string(TYPES[i]) + "`";
  return std::unexpected("unknown variant `" + type + "`, expected one of " + expected);
}

std::string encode(const TermCmd& cmd) {
  std::string out;
  out.reserve(128);
  // Typing's line, the one sent most, written straight: the same text as the tree below writes.
  if (const auto* input = std::get_if<Input>(&cmd)) {
    out += R"({"type":")";
    out += TYPES[cmd.index()];
    out += '"';
    if (input->text) {
      out += R"(,"text":)";
      jsonio::append_string_literal(out, *input->text);
    }
    if (input->bytes) {
      out += R"(,"bytes":)";
      jsonio::append_string_literal(out, *input->bytes);
    }
    out += "}\n";
    return out;
  }
  Json j = Json::object();
  j["type"] = TYPES[cmd.index()];
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Theme>) {
          j["kind"] = KINDS[static_cast<size_t>(c.kind)];
          j["color"] = Json{{"r", c.color.r}, {"g", c.color.g}, {"b", c.color.b}};
        } else if constexpr (std::is_same_v<T, Key>) {
          j["key"] = KEYS[static_cast<size_t>(c.key)];
          j["modifiers"] = c.modifiers;
        } else if constexpr (std::is_same_v<T, Resize>) {
          j["cols"] = c.cols;
          j["rows"] = c.rows;
          // A zero is omitted, and `decode` reads the absent member back as zero.
          if (c.cell_width_px != 0) j["cell_width_px"] = c.cell_width_px;
          if (c.cell_height_px != 0) j["cell_height_px"] = c.cell_height_px;
        } else if constexpr (std::is_same_v<T, Focus>) {
          j["focused"] = c.focused;
        } else if constexpr (std::is_same_v<T, Scroll>) {
          j["direction"] = DIRS[static_cast<size_t>(c.direction)];
          j["lines"] = c.lines;
          if (c.column) j["column"] = *c.column;
          if (c.row) j["row"] = *c.row;
        } else if constexpr (std::is_same_v<T, Mouse>) {
          j["action"] = ACTIONS[static_cast<size_t>(c.action)];
          j["button"] = BUTTONS[static_cast<size_t>(c.button)];
          j["column"] = c.column;
          j["row"] = c.row;
          j["modifiers"] = c.modifiers;
        }
      },
      cmd);
  out += jsonio::compact(j);
  out += '\n';
  return out;
}

namespace {

// The longest escape sequence a line's cut keeps whole (a mouse report is the longest of them).
constexpr size_t ESCAPE_MOST = 32;

}  // namespace

// Each text piece starts with a cut at 65,536 bytes, moved back to the start of a character and
// then to a nearby escape. With the cut at 65,536, an escape at 65,520 is 16 bytes back, so the
// piece ends before it; one at 65,504 is 32 back and the cut stays. An escape at position 0 is
// never a cut, as the piece would be empty and the loop would not advance.
std::vector<std::string> encode_lines(const TermCmd& cmd) {
  const auto* input = std::get_if<Input>(&cmd);
  const size_t text_size = input && input->text ? input->text->size() : 0;
  const size_t bytes_size = input && input->bytes ? input->bytes->size() : 0;
  // Other messages have both sizes at 0 and return here, so `input` is not null below.
  if (text_size <= INPUT_PIECE && bytes_size <= INPUT_PIECE) return {encode(cmd)};
  std::vector<std::string> lines;
  if (input->text) {
    std::string_view rest = *input->text;
    while (!rest.empty()) {
      size_t cut = std::min(rest.size(), INPUT_PIECE);
      // A UTF-8 character's continuation bytes (10xxxxxx) stay with its first byte.
      while (cut < rest.size() && cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
      // Without this reset the loop would add empty lines for ever.
      if (cut == 0) cut = std::min(rest.size(), INPUT_PIECE);  // no character starts here: not text
      // A key's escape sequence, or a paste's bracket, stays whole too: the child reads each line
      // as it comes and tells keys from text by their escapes.
      if (cut < rest.size())
        if (size_t esc = rest.rfind('\x1b', cut - 1); esc != std::string_view::npos && esc > 0 && cut - esc < ESCAPE_MOST)
          cut = esc;
      lines.push_back(encode(Input{std::string(rest.substr(0, cut)), std::nullopt}));
      rest.remove_prefix(cut);
    }
  }
  // The bytes follow the text, the order in which `keys_of` joins them too.
  if (input->bytes) {
    std::string_view rest = *input->bytes;
    if (rest.size() <= INPUT_PIECE || !codec::base64_valid(rest)) {
      lines.push_back(encode(Input{std::nullopt, std::string(rest)}));
    } else {
      // Every group but the last is whole and unpadded, so each piece decodes on its own.
      while (!rest.empty()) {
        // Rounding down to a multiple of 4 keeps the groups whole: a full piece is 65,536
        // characters, which decode to 49,152 bytes.
        const size_t cut = std::min(rest.size(), INPUT_PIECE / 4 * 4);
        lines.push_back(encode(Input{std::nullopt, std::string(rest.substr(0, cut))}));
        rest.remove_prefix(cut);
      }
    }
  }
  return lines;
}

// The total matters as well as the sides: 4096 by 4096 passes the side limits but makes 16,777,216
// cells and is refused, while 1000 by 1000 just passes.
std::expected<void, std::string> check_resize(const Resize& r) {
  if (r.cols < 1 || r.rows < 1 || r.cols > 4096 || r.rows > 4096 ||
      static_cast<std::uint64_t>(r.cols) * r.rows > 1'000'000)
    return std::unexpected(std::string("terminal resize exceeds safe cell geometry"));
  // Pixel sizes come as a pair: 0 with 0 passes, 8 with 0 does not.
  if (r.cell_width_px > 4096 || r.cell_height_px > 4096 || ((r.cell_width_px == 0) != (r.cell_height_px == 0)))
    return std::unexpected(std::string("terminal resize requires valid paired pixel geometry"));
  return {};
}

namespace {

// Splits the time because the microseconds field must stay below a million: 1,250,000 becomes 1 s
// and 250,000 µs.
bool set_send_timeout(int fd, std::chrono::microseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1'000'000), static_cast<suseconds_t>(t.count() % 1'000'000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

// The first send relies on the time-out the socket already has. After a partial or interrupted
// send, the time-out is cut to what is left of the 500 ms, so that several sends share one
// deadline instead of getting 500 ms each.
std::expected<void, std::string> write_control_line(int fd, std::string_view line) {
  using namespace std::chrono;
  // The message is built before the call, so the shutdown cannot change the errno it describes.
  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    ::shutdown(fd, SHUT_RDWR);
    return std::unexpected(std::move(text));
  };
  auto deadline = steady_clock::now() + milliseconds(500);
  bool changed = false;
  size_t done = 0;
  while (true) {
    ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n > 0) done += static_cast<size_t>(n);
    // Tested before the case of n == 0, so sending an empty line counts as done and not as a
    // time-out.
    if (done == line.size()) {
      // The next line's first send expects the full 500 ms again.
      if (changed) (void)set_send_timeout(fd, milliseconds(500));
      return {};
    }
    // A blocking send whose SO_SNDTIMEO runs out reports EAGAIN, so here it means the time is up,
    // not that a retry is due.
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
      return fail("terminal write timed out");
    if (n < 0 && errno != EINTR) return fail(std::strerror(errno));
    auto left = duration_cast<microseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return fail("terminal write timed out");
    // A zero SO_SNDTIMEO would mean waiting without limit; the floor of 1 ms stays clear of it,
    // though the last send may run slightly past the deadline.
    if (!set_send_timeout(fd, std::max(left, microseconds(1000)))) return fail(std::strerror(errno));
    changed = true;
  }
}

// False tells the caller that the whole line is still to be written. Once a part has gone, that
// answer would make the line go out twice, so the rest is sent with `write_control_line`, which
// can block.
std::expected<bool, std::string> write_control_line_now(int fd, std::string_view line) {
  if (line.size() > SHORT_LINE) return false;
  while (true) {
    ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(line.size())) return true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::shutdown(fd, SHUT_RDWR);
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // Part of the line went: the rest must follow before anything else does.
    if (auto rest = write_control_line(fd, line.substr(static_cast<size_t>(n))); !rest)
      return std::unexpected(rest.error());
    return true;
  }
}

// Text "ls" with bytes "DQ==" gives "ls" and a carriage return.
std::optional<std::string> keys_of(const TermCmd& cmd, size_t typed_most) {
  if (const auto* key = std::get_if<Key>(&cmd))
    return key->key == TermKeyName::enter ? std::optional<std::string>("\r") : std::nullopt;
  const auto* input = std::get_if<Input>(&cmd);
  if (!input) return std::nullopt;
  std::string keys;
  if (input->text) {
    const std::string& text = *input->text;
    if (text.size() > typed_most || text.find("\x1b[200~") != std::string::npos ||
        text.find("\x1b[201~") != std::string::npos)
      return std::nullopt;
    keys = text;
  }
  if (input->bytes) {
    auto raw = codec::base64_decode(*input->bytes);
    // Text already gathered is dropped too, so the message goes one way as a whole.
    if (!raw) return std::nullopt;
    keys += *raw;
  }
  if (keys.empty()) return std::nullopt;
  return keys;
}

// `fd` must be non-blocking, or a full terminal would hold the write past the deadline. On an
// error some of the bytes may already have been typed, so sending them all again would repeat
// those.
std::expected<void, std::string> write_keys(int fd, std::string_view bytes) {
  using namespace std::chrono;
  auto deadline = steady_clock::now() + milliseconds(500);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(std::string(std::strerror(errno)));
    // Whole milliseconds: less than 1 ms left becomes 0 and counts as timed out. A poll that is
    // interrupted returns -1, not 0, so the loop tries the write again with the same deadline.
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd room{fd, POLLOUT, 0};
    if (left <= 0 || ::poll(&room, 1, static_cast<int>(left)) == 0)
      return std::unexpected(std::string("terminal write timed out"));
  }
  return {};
}

}  // namespace terminal::cmd
