#include "jsonio/record.h"

#include <gtest/gtest.h>

namespace bindings {

struct Inner {
  std::uint16_t port = 0;
  bool operator==(const Inner&) const = default;
};

struct Item {
  std::string name;
  std::optional<std::string> note;
  std::vector<Inner> list;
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
  return binding<Wrapped>("a wrapped record", by_key, flattened(&Wrapped::keyed), member("online", &Wrapped::online));
}

}  // namespace bindings

namespace {

using jsonio::record::read;
using jsonio::record::write;

TEST(JsonRecord, WritesInDeclarationOrderAndReadsBack) {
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
  auto minimal = read<bindings::Item>(*jsonio::parse(R"({"name":"a","note":null,"nested":{}})"));
  ASSERT_TRUE(minimal) << minimal.error();
  bindings::Item expected;
  expected.name = "a";
  EXPECT_EQ(*minimal, expected);
  auto array = read<bindings::Keyed>(*jsonio::parse(R"(["n",8,null])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, (bindings::Keyed{"n", 8, std::nullopt}));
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

}  // namespace
