#include "core/jsonio.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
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
  out.get_ref<Json::object_t&>().reserve(members.size());
  for (auto& [key, member] : members) append_member(out, std::move(key), sorted_keys(*member));
  return out;
}

void append_member(Json& object, std::string key, Json value) {
  object.get_ref<Json::object_t&>().Json::object_t::Container::emplace_back(std::move(key), std::move(value));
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
std::string parse_error_text(std::string what) {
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

// Builds the value of a text as the library's own tree builder does, but appends each new member
// to its object's vector instead of placing its key through the object's map, which searches the
// members one by one: an object is built in time linear in its members. A repeated key keeps the
// place where it first came and takes the last value, as it does through the map. An object past
// a few dozen members finds its keys through a hash table of member positions.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit TreeBuilder(Json& root) : root_(root) {}
  // The parser's description of the first fault, once a parse has failed.
  const std::string& error() const { return error_; }

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t&) { return put(value); }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(binary_t& value) { return put(std::move(value)); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    Open& object = open_.back();
    Members& members = *object.value->get_ptr<Json::object_t*>();
    if (Json* repeated = find(object, members, key)) {
      element_ = repeated;
      return true;
    }
    members.emplace_back(std::move(key), nullptr);
    element_ = &members.back().second;
    if (object.indexed) index(tables_[open_.size() - 1], members, members.size() - 1);
    else if (members.size() > SEARCHED) {
      object.indexed = true;
      if (tables_.size() < open_.size()) tables_.resize(open_.size());
      Table& table = tables_[open_.size() - 1];
      table.assign(std::bit_ceil(4 * members.size()), 0);
      for (std::size_t i = 0; i < members.size(); ++i) index(table, members, i);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

 private:
  // The members of an object in their order; appending to it places no key.
  using Members = Json::object_t::Container;
  // Open addressing over a power of two of slots, each empty (0) or a member's position + 1,
  // kept at most half full.
  using Table = std::vector<std::size_t>;
  // Objects up to this many members are searched member by member, as the map does.
  static constexpr std::size_t SEARCHED = 32;

  struct Open {
    Json* value;
    bool indexed = false;  // its keys are in tables_[its depth]
  };

  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  Json* find(const Open& object, Members& members, const std::string& key) const {
    if (!object.indexed) {
      for (auto& member : members)
        if (member.first == key) return &member.second;
      return nullptr;
    }
    const Table& table = tables_[open_.size() - 1];
    const std::size_t mask = table.size() - 1;
    for (std::size_t slot = hash(key) & mask; table[slot] != 0; slot = (slot + 1) & mask)
      if (members[table[slot] - 1].first == key) return &members[table[slot] - 1].second;
    return nullptr;
  }

  // Enters the member at `position`, doubling the table first when it would pass half full.
  static void index(Table& table, const Members& members, std::size_t position) {
    if (2 * (position + 1) > table.size()) {
      table.assign(2 * table.size(), 0);
      for (std::size_t i = 0; i < position; ++i) index(table, members, i);
    }
    const std::size_t mask = table.size() - 1;
    std::size_t slot = hash(members[position].first) & mask;
    while (table[slot] != 0) slot = (slot + 1) & mask;
    table[slot] = position + 1;
  }

  // Places a value where the parser stands: the root, the end of the open array, or the member
  // whose key came last.
  template <class Value>
  Json* place(Value&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json& container = *open_.back().value;
    if (container.is_array()) {
      auto& elements = *container.get_ptr<Json::array_t*>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *element_ = Json(std::forward<Value>(value));
    return element_;
  }
  template <class Value>
  bool put(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }
  bool open(Json::value_t type) {
    open_.push_back({place(type)});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Open> open_;     // the arrays and objects being read, outermost first
  std::vector<Table> tables_;  // by depth, reused from one large object to the next
  Json* element_ = nullptr;    // the value of the member whose key came last
  std::string error_;
};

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
  Json value;
  TreeBuilder builder(value);
  try {
    if (Json::sax_parse(text.begin(), text.end(), &builder)) return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_error_text(e.what()));
  }
  return std::unexpected(parse_error_text(builder.error()));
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
