/*
 * Checks the mapping between C++ structs and JSON in both directions, the wording of read errors,
 * and a writer that produces indented text straight from a struct. Each struct in `bindings` has a
 * `json_binding` overload listing its members, their absence rules and its message style; `read`
 * and `write` receive only the struct and find the overload by argument-dependent lookup through
 * `std::type_identity`, so it must stay in the struct's namespace. `write` gives a Json tree,
 * which `read` turns back into a struct or an error text. The tree also serves as the reference
 * for the direct writer.
 */
#include "core/jsonio/record.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace bindings {

struct Inner {
  // The field's width sets the accepted range: 65536 is refused with "expected u16" here and with
  // "from 0 to 65535" in the keyed style.
  std::uint16_t port = 0;
  bool operator==(const Inner&) const = default;
};

struct Item {
  std::string name;
  std::optional<std::string> note;
  std::vector<Inner> list;
  // Written only when true, so its binding must also be `defaulted`: without that, a record
  // written with false could not be read back.
  bool flag = false;
  std::int64_t when = 0;
  std::map<std::string, double> costs;
  bool operator==(const Item&) const = default;
};

inline auto json_binding(std::type_identity<Inner>) {
  using namespace jsonio::record;
  return binding<Inner>("Inner", by_value, member("port", &Inner::port));
}

inline auto json_binding(std::type_identity<Item>) {
  using namespace jsonio::record;
  // The order of this list is the order of writing and of array elements. The group counts as one
  // element, so "struct Item with 5 elements" means name, note, list, flag and nested, with `when`
  // and `costs` inside the last.
  return binding<Item>("Item", by_value, member("name", &Item::name), member("note", &Item::note, optional),
                       member("list", &Item::list, defaulted), member("flag", &Item::flag, omitted_when_empty | defaulted),
                       group("nested", member("when", &Item::when, defaulted), member("costs", &Item::costs, defaulted)));
}

// The same members read and reported by key.
struct Keyed {
  std::string name;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  bool operator==(const Keyed&) const = default;
};

inline auto json_binding(std::type_identity<Keyed>) {
  using namespace jsonio::record;
  // Also accepts a plain array holding exactly the three members in this order; an array of
  // another length is refused by its length before any element is reported.
  return binding<Keyed>("a keyed record", by_key_or_array, member("name", &Keyed::name),
                        member("port", &Keyed::port), member("note", &Keyed::note, optional));
}

// A record carrying a keyed record's members in its own object.
struct Wrapped {
  Keyed keyed;
  bool online = false;
  bool operator==(const Wrapped&) const = default;
};

inline auto json_binding(std::type_identity<Wrapped>) {
  using namespace jsonio::record;
  // The flattened record comes first, so its keys are written first and its problems are reported
  // before a missing `online`. Arrays are refused, although the keyed record read alone accepts
  // them.
  return binding<Wrapped>("a wrapped record", by_key, flattened(&Wrapped::keyed), member("online", &Wrapped::online));
}

// Every kind of value the pretty writer writes itself or through its Json form.
struct Mixed {
  std::vector<std::string> texts;
  std::vector<double> numbers;
  float single = 0;
  std::int8_t small = 0;
  std::uint8_t byte = 0;
  std::uint64_t big = 0;
  std::int64_t low = 0;
  std::optional<double> maybe;
  std::map<std::string, std::uint32_t> counts;
  jsonio::Json raw;
  std::vector<Wrapped> wrapped;
  std::vector<Item> items;
  bool operator==(const Mixed&) const = default;
};

inline auto json_binding(std::type_identity<Mixed>) {
  using namespace jsonio::record;
  return binding<Mixed>("a mixed record", by_key, member("texts", &Mixed::texts), member("numbers", &Mixed::numbers),
                        member("single", &Mixed::single), member("small", &Mixed::small), member("byte", &Mixed::byte),
                        member("big", &Mixed::big), member("low", &Mixed::low), member("maybe", &Mixed::maybe),
                        member("counts", &Mixed::counts, omitted_when_empty), member("raw", &Mixed::raw),
                        member("wrapped", &Mixed::wrapped), member("items", &Mixed::items));
}

}  // namespace bindings

namespace {

using jsonio::record::read;
using jsonio::record::write;

TEST(JsonRecord, WritesInDeclarationOrderAndReadsBack) {
  // The false flag leaves no key, while the absent note is written as null: only members marked
  // `omitted_when_empty` disappear.
  bindings::Item item{"a", std::nullopt, {{22}}, false, -5, {{"x", 1.5}}};
  EXPECT_EQ(jsonio::compact(write(item)),
            R"({"name":"a","note":null,"list":[{"port":22}],"nested":{"when":-5,"costs":{"x":1.5}}})");
  item.flag = true;
  EXPECT_EQ(jsonio::compact(write(item)),
            R"({"name":"a","note":null,"list":[{"port":22}],"flag":true,"nested":{"when":-5,"costs":{"x":1.5}}})");
  auto back = read<bindings::Item>(write(item));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, item);
}

TEST(JsonRecord, ReaderMessagesInEachStyle) {
  struct Case {
    std::string text;
    std::string by_value;  // read as Item
    std::string by_key;    // read as Keyed
  };
  // Several texts hold two faults, and the one reported shows the reading order. In the fifth,
  // Item reaches `nested` before `note` by byte order and reports 1.5, not 7; Keyed goes by
  // declaration and reports port -1 before note 7. Unknown keys are ignored, as Item does with
  // `port`. In an array, optional and defaulted members are not filled in: two elements are still
  // too few for Item.
  const std::vector<Case> cases = {
      {"null", "invalid type: null, expected struct Item", "invalid type: expected a keyed record"},
      {"{}", "missing field `name`", "missing field `name`"},
      {R"({"name":5,"port":1,"note":1})", "invalid type: integer `5`, expected a string",
       "invalid type for `name`: expected a string"},
      {R"({"name":"a","port":65536,"list":[{"port":65536}],"nested":{}})", "invalid value: integer `65536`, expected u16",
       "invalid value for `port`: expected an integer from 0 to 65535"},
      {R"({"name":"a","port":-1,"note":7,"nested":{"when":1.5}})", "invalid type: floating point `1.5`, expected i64",
       "invalid value for `port`: expected an integer from 0 to 65535"},
      {R"(["a"])", "invalid length 1, expected struct Item with 5 elements", "invalid length 1, expected a keyed record of 3 elements"},
      {R"(["a",null])", "invalid length 2, expected struct Item with 5 elements",
       "invalid length 2, expected a keyed record of 3 elements"},
      {R"(["a",null,[],true,{},1])", "invalid length 6, expected fewer elements in array",
       "invalid length 6, expected a keyed record of 3 elements"},
  };
  for (const auto& c : cases) {
    auto value = *jsonio::parse(c.text);
    auto item = read<bindings::Item>(value);
    auto keyed = read<bindings::Keyed>(value);
    EXPECT_EQ(item ? "read" : item.error(), c.by_value) << c.text;
    EXPECT_EQ(keyed ? "read" : keyed.error(), c.by_key) << c.text;
  }
}

TEST(JsonRecord, AbsenceNullAndArrays) {
  // Members are read in the byte order of their keys in the by_value style.
  auto both_bad = read<bindings::Item>(*jsonio::parse(R"({"name":1,"list":2,"nested":{}})"));
  EXPECT_EQ(both_bad.error(), "invalid type: integer `2`, expected a sequence");
  // The missing `list` and `flag`, and the missing members inside the empty `nested`, take their
  // defaults, so the result equals a fresh Item with only its name set.
  auto minimal = read<bindings::Item>(*jsonio::parse(R"({"name":"a","note":null,"nested":{}})"));
  ASSERT_TRUE(minimal) << minimal.error();
  bindings::Item expected;
  expected.name = "a";
  EXPECT_EQ(*minimal, expected);
  auto array = read<bindings::Keyed>(*jsonio::parse(R"(["n",8,null])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (bindings::Keyed{"n", 8, std::nullopt}));
  // A bare list has no binding to choose a style or name it, so the caller passes both; "things"
  // appears in the message where a member's key would.
  auto list = read<std::vector<bindings::Keyed>>(*jsonio::parse("{}"), {jsonio::record::Messages::by_key, "things"});
  EXPECT_EQ(list.error(), "invalid type for `things`: expected a list");
}

TEST(JsonRecord, FlattenedMembersShareTheObject) {
  bindings::Wrapped w{{"n", 8, "x"}, true};
  EXPECT_EQ(jsonio::compact(write(w)), R"({"name":"n","port":8,"note":"x","online":true})");
  EXPECT_EQ(jsonio::compact(write(std::vector{w})), R"([{"name":"n","port":8,"note":"x","online":true}])");
  auto back = read<bindings::Wrapped>(write(w));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, w);
  // The flattened record's problems read as its own; the outer members follow it.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"port":8,"online":true})", "missing field `name`"},
      {R"({"name":"n","port":-1,"online":true})", "invalid value for `port`: expected an integer from 0 to 65535"},
      {R"({"name":"n","port":8})", "missing field `online`"},
      {R"({"name":"n","port":8,"online":1})", "invalid type for `online`: expected a boolean"},
      {R"(["n",8,null])", "invalid type: expected a wrapped record"},
  };
  for (const auto& c : cases) {
    auto r = read<bindings::Wrapped>(*jsonio::parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(JsonRecord, PrettyIntoWritesWhatThePrettyTreeWrites) {
  bindings::Mixed full;
  // The explicit length of 12 keeps the text after the embedded NUL, where a plain literal would
  // end. The invalid bytes and the surrogate check that both writers make the same replacements.
  full.texts = {"plain", "caf\xc3\xa9 \xc2\xb7 x", "quote \" back \\ feed \n tab \t", std::string("nul \0 bell \x07", 12),
                "bad \xff\xfe utf-8 \xc3", "\xed\xa0\x80 surrogate", "del \x7f /slash", ""};
  full.numbers = {0.1, 1.0, -0.0, 1e16, 1e15, 1e-5, 123456789.125, 5e-324, 1.7976931348623157e308,
                  std::nan(""), std::numeric_limits<double>::infinity()};
  // Widened to double this is 0.10000000149011612, not 0.1, so the two writers must treat a
  // float's precision alike.
  full.single = 0.1f;
  full.small = -128;
  full.byte = 255;
  full.big = UINT64_MAX;
  full.low = INT64_MIN;
  full.maybe = 2.5;
  full.counts = {{"a", 1}, {"b\"", 2}};
  // A ready-made Json value inside the record must continue the indentation of its surroundings,
  // empty forms included.
  full.raw = *jsonio::parse(R"({"k":[1,{"x":[]},{}],"e":{}})");
  full.wrapped = {{{"n", 8, std::nullopt}, true}, {{"m", 9, "note"}, false}};
  full.items = {bindings::Item{"a", std::nullopt, {{22}, {23}}, true, -5, {{"x", 1.5}, {"y", 1e300}}},
                bindings::Item{"b", "n", {}, false, 0, {}}};
  // Empty lists and maps, an absent optional, and a member left out.
  const bindings::Mixed empty;
  // The cast gives both pointers one type; `&full` is otherwise a pointer to non-const, and the
  // braced list could not be deduced.
  for (const bindings::Mixed* value : {static_cast<const bindings::Mixed*>(&full), &empty}) {
    const std::string tree = jsonio::pretty(write(*value));
    for (std::size_t depth : {0, 3}) {
      std::string expected;
      for (char c : tree) {
        expected += c;
        // Line breaks within strings are escaped, so each raw one belongs to the layout. At depth
        // 3 it is followed by six extra spaces; the first line gets none, as it continues text
        // already in the buffer.
        if (c == '\n') expected.append(2 * depth, ' ');
      }
      std::string text = "prefix ";
      jsonio::record::pretty_into(text, *value, depth);
      EXPECT_EQ(text, "prefix " + expected) << "depth " << depth;
    }
  }
}

}  // namespace
