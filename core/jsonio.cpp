#include "core/jsonio.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "core/text.h"

namespace jsonio {

namespace {

// The library's own text of a value, for the strings that need escaping or replacing.
std::string library_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Appends a value as the library would with `indent` blanks per level (none and no line feeds
// when negative), numbers as jsonio/number.h writes them.
void write(std::string& out, const Json& value, int indent, std::size_t depth) {
  auto line = [&](std::size_t level) {
    if (indent < 0) return;
    out += '\n';
    out.append(level * static_cast<std::size_t>(indent), ' ');
  };
  switch (value.type()) {
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array: {
      const bool object = value.is_object();
      if (value.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out += object ? '{' : '[';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        line(depth + 1);
        if (object) {
          append_string_literal(out, it.key());
          out += indent < 0 ? ":" : ": ";
        }
        write(out, it.value(), indent, depth + 1);
      }
      line(depth);
      out += object ? '}' : ']';
      return;
    }
    case nlohmann::json::value_t::string:
      append_string_literal(out, value.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::number_float:
      append_double(out, value.get<double>());
      return;
    case nlohmann::json::value_t::number_integer: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>()).ptr);
      return;
    }
    case nlohmann::json::value_t::number_unsigned: {
      char buf[24];
      out.append(buf, std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>()).ptr);
      return;
    }
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::null:
      out += "null";
      return;
    default:
      out += library_text(value);
      return;
  }
}

}  // namespace

std::string pretty(const Json& value) {
  std::string out;
  write(out, value, 2, 0);
  return out;
}

std::string compact(const Json& value) {
  std::string out;
  write(out, value, -1, 0);
  return out;
}

std::string string_literal(std::string_view text) { return library_text(Json(std::string(text))); }

void append_string_literal(std::string& out, std::string_view text) {
  // A text with nothing to escape or replace (nearly every one) is its own form.
  const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
  });
  if (!plain || !text::valid_utf8(text)) {
    out += string_literal(text);
    return;
  }
  out += '"';
  out.append(text);
  out += '"';
}

void append_pretty(std::string& out, const Json& value, std::size_t depth) { write(out, value, 2, depth); }

Json sorted_keys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(sorted_keys(element));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const Json*>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (const auto& [key, member] : members) out[key] = sorted_keys(*member);
  return out;
}

namespace {

// nlohmann quotes the text it read last ("...; last read: '<text>'", then "; expected <what>"
// when it knows). In a file cut short inside a string that is everything from the string's
// start, and the files read here hold tokens, keys and secrets: an error never repeats them. The
// quoted text may itself hold "'; expected ", so only a tail naming one of the parser's own
// tokens counts as its end.
void drop_quoted(std::string& what) {
  constexpr std::string_view QUOTE = "; last read: '";
  constexpr std::string_view TOKENS[] = {"'[', '{', or a literal",
                                         "string literal",
                                         "number literal",
                                         "true literal",
                                         "false literal",
                                         "null literal",
                                         "end of input",
                                         "'['",
                                         "'{'",
                                         "']'",
                                         "'}'",
                                         "':'",
                                         "','",
                                         "<uninitialized>",
                                         "<parse error>",
                                         "unknown token"};
  const auto start = what.find(QUOTE);
  if (start == std::string::npos) return;
  std::size_t end = what.size();
  for (auto token : TOKENS) {
    const std::string tail = "'; expected " + std::string(token);
    if (what.size() - start >= QUOTE.size() + tail.size() - 1 && what.ends_with(tail)) {
      end = what.size() - tail.size() + 1;
      break;
    }
  }
  what.erase(start, end - start);
}

// The parser's description, followed by " at line L column C" when it knows the position.
// nlohmann words its errors "[json.exception.parse_error.101] parse error at line L, column C:
// <description>" (or "parse error at byte B: ..." or "parse error: ..." without a line); the
// prefix names the library, not the input, and is dropped.
std::string parse_error_text(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
  drop_quoted(what);
  constexpr std::string_view AT = "parse error at line ", COLUMN = ", column ";
  if (what.starts_with(AT)) {
    std::size_t comma = what.find(COLUMN, AT.size());
    std::size_t colon = comma == std::string::npos ? comma : what.find(": ", comma);
    if (colon != std::string::npos) {
      std::string line = what.substr(AT.size(), comma - AT.size());
      std::string column = what.substr(comma + COLUMN.size(), colon - comma - COLUMN.size());
      return what.substr(colon + 2) + " at line " + line + " column " + column;
    }
  }
  if (what.starts_with("parse error"))
    if (std::size_t colon = what.find(": "); colon != std::string::npos) return what.substr(colon + 2);
  return what;
}

}  // namespace

std::expected<Json, std::string> parse(std::string_view text, std::size_t max_depth) {
  // Brackets outside strings give the depth of a valid text; an invalid one fails the parse at
  // or before the first place where the count and the parser could disagree.
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return std::unexpected("nesting deeper than " + std::to_string(max_depth));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_error_text(e));
  }
}

namespace {

// Events of a second reading of a text already parsed: finds the first key repeated within one
// object. Kept apart from building the value: the parser's callback form rescans the whole
// enclosing array after every object it closes, which makes a long array of records quadratic.
class RepeatedKeys : public nlohmann::json_sax<Json> {
 public:
  explicit RepeatedKeys(std::initializer_list<std::string_view> checked) : checked_(checked) {}
  const std::optional<std::string>& first() const { return first_; }

  bool start_object(std::size_t) override {
    open_.emplace_back();
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool key(string_t& key) override {
    if (counts(key) && !open_.back().insert(key).second) {
      first_ = key;
      return false;  // the first one found is the one reported
    }
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool counts(const std::string& key) const {
    if (checked_.size() == 0) return true;
    for (std::string_view k : checked_)
      if (k == key) return true;
    return false;
  }

  std::initializer_list<std::string_view> checked_;
  std::vector<std::set<std::string>> open_;  // the keys seen in each open object
  std::optional<std::string> first_;
};

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text,
                                              std::initializer_list<std::string_view> checked) {
  auto value = parse(text);
  if (!value) return value;
  RepeatedKeys repeated(checked);
  Json::sax_parse(text.begin(), text.end(), &repeated);
  if (repeated.first()) return std::unexpected("duplicate key " + string_literal(*repeated.first()));
  return value;
}

}  // namespace jsonio
