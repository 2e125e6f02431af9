#include "core/jsonio.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <limits>

TEST(JsonIo, PrettyKeepsDeclarationOrderAndEmptyForms) {
  jsonio::Json v;
  v["zeta"] = 1;
  v["alpha"] = jsonio::Json::array();
  v["mid"] = jsonio::Json::object();
  v["list"] = {1, "two"};
  EXPECT_EQ(jsonio::pretty(v),
            "{\n  \"zeta\": 1,\n  \"alpha\": [],\n  \"mid\": {},\n  \"list\": [\n    1,\n    \"two\"\n  ]\n}");
  EXPECT_EQ(jsonio::compact(v), R"({"zeta":1,"alpha":[],"mid":{},"list":[1,"two"]})");
}

TEST(JsonIo, OneNumberFormInEveryWriter) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},          {-0.0, "-0.0"},       {3.0, "3.0"},         {0.5, "0.5"},
      {0.00001, "0.00001"},  {2.5e-7, "2.5e-7"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"},        {1e21, "1e21"},       {-1.5e-300, "-1.5e-300"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    std::string appended;
    jsonio::append_double(appended, c.value);
    EXPECT_EQ(appended, c.text);
    EXPECT_EQ(jsonio::compact(jsonio::Json(c.value)), c.text);
    jsonio::Json doc;
    doc["n"] = jsonio::Json::array({c.value});
    EXPECT_EQ(jsonio::pretty(doc), std::string("{\n  \"n\": [\n    ") + c.text + "\n  ]\n}");
    EXPECT_EQ(jsonio::compact(doc), std::string(R"({"n":[)") + c.text + "]}");
  }
}

TEST(JsonIo, TheWriterLaysOutValuesAsTheLibraryDoes) {
  // Everything but fractions is written as the library writes it, in both layouts.
  auto doc = jsonio::parse(R"({"a":[[],{},[{}],{"b":[1,-2,18446744073709551615,true,false,null]}],)"
                           R"("t\u00e9xt\n":"q\"\\\u0001","":{"nested":{"deeper":[[[]]]}}})");
  ASSERT_TRUE(doc);
  (*doc)["bad"] = "x\xff";
  using H = nlohmann::ordered_json::error_handler_t;
  EXPECT_EQ(jsonio::pretty(*doc), doc->dump(2, ' ', false, H::replace));
  EXPECT_EQ(jsonio::compact(*doc), doc->dump(-1, ' ', false, H::replace));
  EXPECT_EQ(jsonio::pretty(jsonio::Json("x")), "\"x\"");
  EXPECT_EQ(jsonio::pretty(jsonio::Json::array()), "[]");
}

TEST(JsonIo, StringEscapes) {
  EXPECT_EQ(jsonio::string_literal("a\"b\\c\b\t\n\f\r\x01/\x7f\xc3\xa9"),
            "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001/\x7f\xc3\xa9\"");
  EXPECT_EQ(jsonio::string_literal("bad\xff"), "\"bad\xef\xbf\xbd\"");
}

TEST(JsonIo, StrictReaderRejectsRepeatedKeysAtAnyDepth) {
  EXPECT_TRUE(jsonio::parse_strict(R"({"a":1,"b":{"a":2}})"));
  auto top = jsonio::parse_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), "duplicate key \"a\"");
  EXPECT_FALSE(jsonio::parse_strict(R"([{"x":1},{"y":{"k":1,"k":1}}])"));
  EXPECT_TRUE(jsonio::parse_strict(R"({"x":1,"x":2,"a":1})", {"a"}));
  EXPECT_FALSE(jsonio::parse_strict(R"({"x":1,"a":2,"a":1})", {"a"}));
  EXPECT_FALSE(jsonio::parse(" {} x"));
  EXPECT_TRUE(jsonio::parse(" {} \n"));
  auto empty_key = jsonio::parse_strict(R"({"":1,"":2})");
  ASSERT_FALSE(empty_key);
  EXPECT_EQ(empty_key.error(), "duplicate key \"\"");
  // A syntax error is reported as the parser words it, before any repeated key.
  EXPECT_EQ(jsonio::parse_strict(R"({"a":1,"a":2)").error(), jsonio::parse(R"({"a":1,"a":2)").error());
}

// A syntax error reads "<description> at line L column C", the position counted from 1 on the
// line where the fault lies; the library's own prefixes never reach the reader, and neither does
// the text it read (a file cut short inside a token's string would show the token).
TEST(JsonIo, SyntaxErrorsNameTheirPositionAndQuoteNothing) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"a": x})", "syntax error while parsing value - invalid literal at line 1 column 7"},
      {R"({"token": "s3cr3t'; expected x)",
       "syntax error while parsing value - invalid string: missing closing quote at line 1 column 31"},
      {"{\"token\": \"s3cr3t\u0001\"}",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001 at line 1 column 18"},
      {"{\n  \"a\": 1,\n}",
       "syntax error while parsing object key - unexpected '}'; expected string literal at line 3 column 1"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
       "1"},
  };
  for (const auto& c : cases) {
    auto parsed = jsonio::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
    EXPECT_EQ(parsed.error().find("parse error"), std::string::npos);
    EXPECT_EQ(parsed.error().find("json.exception"), std::string::npos);
    EXPECT_EQ(parsed.error().find("s3cr3t"), std::string::npos);
  }
}

// A long array of records (a catalogue of tens of thousands of machines) reads in one pass: the
// repeated key of its last record is found.
TEST(JsonIo, BoundedReaderRefusesDeeperNestingBeforeBuildingAnything) {
  struct Case {
    std::string text;
    bool read;
  };
  const std::string deep = std::string(400000, '[') + std::string(400000, ']');
  for (const auto& c : std::vector<Case>{
           {"[[[1]]]", true},
           {"[[[[1]]]]", false},
           {R"({"a":{"b":[{}]}})", false},
           {R"({"a":{"b":{}}})", true},
           // Brackets inside strings, escaped quotes included, are text.
           {R"([["[[[[", "\"[[[[\\"]])", true},
           {R"("\\\"[[[[[[")", true},
           {"[[[1]]", false},  // as `parse` says: not JSON
           {deep, false},
       }) {
    auto parsed = jsonio::parse(c.text, 3);
    EXPECT_EQ(parsed.has_value(), c.read) << c.text.substr(0, 40);
    if (parsed) {
      EXPECT_EQ(*parsed, *jsonio::parse(c.text));
    }
  }
  EXPECT_EQ(jsonio::parse(deep, 3).error(), "nesting deeper than 3");
}

// Every reader bounds the nesting of what it reads, texts from outside included: a value read is
// shallow enough to copy and write on any thread, and a deeper text is refused before anything
// is built (deep values are copied and written recursively).
TEST(JsonIo, EveryReaderRefusesNestingDeeperThanItsBound) {
  const size_t deep = 200000;
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "{\"a\":";
    return text + "1" + std::string(n, '}');
  };
  const std::string bound = "nesting deeper than " + std::to_string(jsonio::MAX_DEPTH);
  struct Case {
    std::string name, text, error;  // no error: read
  };
  for (const auto& c : std::vector<Case>{
           {"arrays", arrays(deep), bound},
           {"objects", objects(deep), bound},
           {"inside a record", R"({"session_id":"s","rate_limits":{"five_hour":)" + objects(deep) + "}}", bound},
           {"unclosed", std::string(deep, '['), bound},
           {"at the bound", arrays(jsonio::MAX_DEPTH), ""},
           {"objects at the bound", objects(jsonio::MAX_DEPTH), ""},
           {"one past it", "[" + objects(jsonio::MAX_DEPTH) + "]", bound},
           {"brackets in a string", "[\"" + std::string(deep, '{') + "\"]", ""},
       }) {
    auto read = jsonio::parse(c.text);
    auto strict = jsonio::parse_strict(c.text);
    auto strict_keys = jsonio::parse_strict(c.text, {"a"});
    for (const auto* r : {&read, &strict, &strict_keys}) {
      EXPECT_EQ(r->has_value() ? "" : r->error(), c.error) << c.name;
      if (*r) {
        jsonio::Json copy = **r;
        EXPECT_EQ(jsonio::parse(jsonio::compact(copy)), **r) << c.name;
      }
    }
  }
  // A reader with a protocol of its own sets its own bound, deeper or shallower.
  EXPECT_TRUE(jsonio::parse(arrays(jsonio::MAX_DEPTH + 1), jsonio::MAX_DEPTH + 1));
  EXPECT_EQ(jsonio::parse(arrays(deep), 64).error(), "nesting deeper than 64");
}

TEST(JsonIo, StrictReaderOfAManyRecordArray) {
  std::string text = "[";
  for (int i = 0; i < 40000; ++i) text += R"({"id":"m)" + std::to_string(i) + R"(","on":false},)";
  text += R"({"id":"last","id":"again"}])";
  auto parsed = jsonio::parse_strict(text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error(), "duplicate key \"id\"");
  text.replace(text.rfind(R"("id":"again")"), 12, R"("on":true   )");
  auto fine = jsonio::parse_strict(text);
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->size(), 40001u);
  EXPECT_EQ((*fine)[40000]["on"], true);
}

// An object keeps its members in the order of the text, whatever its size, and a repeated key
// keeps the place where it first came with the value it was given last, as the library's own
// reader leaves it.
TEST(JsonIo, ObjectsKeepTextOrderAndTheLastValueOfARepeatedKey) {
  auto members = [](std::size_t n, std::size_t step) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "\"k" + std::to_string(i * step % n) + "\":" + std::to_string(i) + ",";
    return text;
  };
  auto small = jsonio::parse(R"({"b":1,"a":{"x":1},"b":[2],"a":3,"c":{"d":1,"d":{"e":2}}})");
  ASSERT_TRUE(small);
  EXPECT_EQ(jsonio::compact(*small), R"({"b":[2],"a":3,"c":{"d":{"e":2}}})");

  // Keys in a scrambled order, repeated at the start, the middle and the end of objects past any
  // small size, at several depths, one after another at the same depth, and inside arrays.
  const std::string large = members(5000, 7919);
  const std::vector<std::string> texts = {
      "{" + large + R"("k0":"last","k4999":{"k1":1,"k1":2},"k2500":[1]})",
      "{" + members(33, 5) + members(33, 5) + R"("end":1})",
      R"({"outer":{)" + large + R"("k3":{)" + members(1000, 3) + R"("k999":"x"}},"next":{)" + members(2000, 11) +
          R"("k1999":null},"k3":0,"outer":{)" + members(40, 3) + R"("k0":true}})",
      "[{" + members(100, 1) + R"("k5":"five"},{)" + members(100, 13) + R"("k99":-1},{"k0":1,"k0":2}])",
  };
  for (const std::string& text : texts) {
    auto parsed = jsonio::parse(text);
    ASSERT_TRUE(parsed) << parsed.error();
    const auto library = jsonio::Json::parse(text);
    EXPECT_EQ(*parsed, library) << text.substr(0, 60);
    EXPECT_EQ(jsonio::compact(*parsed), jsonio::compact(library)) << text.substr(0, 60);
  }

  auto first = jsonio::parse(texts[0]);
  ASSERT_EQ(first->size(), 5000u);
  auto it = first->begin();
  for (std::size_t i = 0; i < 5000; ++i, ++it) {
    const std::string key = "k" + std::to_string(i * 7919 % 5000);
    ASSERT_EQ(it.key(), key) << i;
    if (key != "k0" && key != "k4999" && key != "k2500") {
      ASSERT_EQ(it.value(), i) << key;
    }
  }
  EXPECT_EQ((*first)["k0"], "last");
  EXPECT_EQ(jsonio::compact((*first)["k4999"]), R"({"k1":2})");
  EXPECT_EQ((*first)["k2500"], jsonio::Json::array({1}));
}

TEST(JsonIo, SortedKeysOrderEveryObjectByBytesAndKeepAllItsMembers) {
  auto doc = jsonio::parse(R"({"b":{"z":1,"\u00e9":2,"a":[{"y":1,"x":2}]},"":0,"B":null,"a":{}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(jsonio::compact(jsonio::sorted_keys(*doc)),
            "{\"\":0,\"B\":null,\"a\":{},\"b\":{\"a\":[{\"x\":2,\"y\":1}],\"z\":1,\"\xc3\xa9\":2}}");
  jsonio::Json many = jsonio::Json::object();
  for (int i = 999; i >= 0; --i) jsonio::append_member(many, std::to_string(i), i);
  const jsonio::Json sorted = jsonio::sorted_keys(many);
  ASSERT_EQ(sorted.size(), 1000u);
  std::string previous;
  for (auto it = sorted.begin(); it != sorted.end(); ++it) {
    EXPECT_LT(previous, it.key());
    EXPECT_EQ(it.value(), std::stoi(it.key()));
    previous = it.key();
  }
}

TEST(Text, QuotedForm) {
  struct Case { std::string in, out; };
  for (const auto& c : std::vector<Case>{
           {"", "\"\""},
           {"plain", "\"plain\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
           {std::string("\x1b[0m", 4), "\"\\u{1b}[0m\""},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
       })
    EXPECT_EQ(text::quoted(c.in), c.out) << c.in;
}

// Names begin a sentence capitalised by the full Unicode mapping: letters of every script and
// characters whose upper case is several characters.
TEST(Text, UpperFirst) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"codex", "Codex"},
      {"\u0142ukasz", "\u0141ukasz"},  // Latin Extended-A
      {"\u017eofie", "\u017dofie"},
      {"\u0140a", "\u013fa"},
      {"\u01c6emal", "\u01c4emal"},
      {"\u01f3ore", "\u01f1ore"},
      {"\u00dfagent", "SSagent"},
      {"\ufb01x", "FIx"},
      {"\u03c9mega", "\u03a9mega"},
      {"\u044f\u043d", "\u042f\u043d"},
      {"\u0561\u0587", "\u0531\u0587"},
      {"aBC", "ABC"},  // the rest stays as it is
      {"Claude", "Claude"},
      {"1st", "1st"},
      {"\u6f22\u5b57", "\u6f22\u5b57"},
      {"", ""},
      {"\xff" "ab", "\xff" "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::upper_first(c.in), c.out) << c.in;
}

TEST(Text, LossyUtf8ReplacesEachInvalidByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain/ascii path.jsonl", "plain/ascii path.jsonl"},
      {"", ""},
      {"ab\xff", "ab\xef\xbf\xbd"},
      {"\xc3\xa9t\xc3", "\xc3\xa9t\xef\xbf\xbd"},
      {"x\xed\xa0\x80y", "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy"},  // a surrogate is three bad bytes
      {"x\xe6\xbc\xa2\xff\x7f", "x\xe6\xbc\xa2\xef\xbf\xbd\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::lossy_utf8(c.in), c.out) << text::quoted(c.in);
}

TEST(Text, ShellQuote) {
  EXPECT_EQ(text::shell_quote(""), "''");
  EXPECT_EQ(text::shell_quote("a'b"), "'a'\\''b'");
  EXPECT_EQ(text::shell_quote("bash ~/line.sh"), "'bash ~/line.sh'");
}

// Only A to Z change: the bytes beside them in ASCII, and every byte of a UTF-8 sequence or a
// lone high byte (an upper-case letter in a single-byte locale), stay as they are.
TEST(Text, AsciiLowerChangesOnlyTheAsciiCapitals) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"AZ@[`{az", "az@[`{az"},
      {"HTTPS://Example.COM/Path", "https://example.com/path"},
      {"\u00c0BC\u00c9", "\u00c0bc\u00c9"},  // the accented letters stay
      {"\xc0\xc9X", "\xc0\xc9x"},
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(text::ascii_lower(c.in), c.out) << text::quoted(c.in);
}

TEST(Text, FieldsSplitOnAnyRunOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(text::fields(""), V{});
  EXPECT_EQ(text::fields(" \t\n"), V{});
  EXPECT_EQ(text::fields("ssh-ed25519 AAAA  comment words\n"), (V{"ssh-ed25519", "AAAA", "comment", "words"}));
  EXPECT_EQ(text::fields("\tone"), V{"one"});
}

TEST(Text, LinesDropTheirLineEnds) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    V lf, crlf;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"\n", {""}, {""}},
      {"a", {"a"}, {"a"}},
      {"a\n\nb\n", {"a", "", "b"}, {"a", "", "b"}},
      {"a\r\nb\r", {"a\r", "b\r"}, {"a", "b"}},
      {"\r\r\n", {"\r\r"}, {"\r"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lines(c.in), c.lf) << text::quoted(c.in);
    EXPECT_EQ(text::lines(c.in, text::LineEnd::crlf), c.crlf) << text::quoted(c.in);
  }
}

TEST(Text, TrimTakesOnlyTheEnds) {
  struct Case {
    std::string_view value, chars, trimmed;
  };
  constexpr std::string_view ascii_space = " \t\n\v\f\r";
  for (const auto& c : std::vector<Case>{
           {"", ascii_space, ""},
           {" \t\n\v\f\r", ascii_space, ""},
           {"\r\n v1.2 \t", ascii_space, "v1.2"},
           {"a  b", ascii_space, "a  b"},
           // Only ASCII white space by default: a no-break space or a NUL is text.
           {"\u00a0x\u00a0", ascii_space, "\u00a0x\u00a0"},
           {std::string_view("\0x\0", 3), ascii_space, std::string_view("\0x\0", 3)},
           {" \t'default-src' \n", " \t", "'default-src' \n"},
           {"\"'flex'\"", "\"'", "flex"},
       })
    EXPECT_EQ(c.chars == ascii_space ? text::trim(c.value) : text::trim(c.value, c.chars), c.trimmed) << c.value;
}

TEST(Text, PrintableScrubsEveryControlCharacter) {
  struct Case {
    std::string raw, shown;
  };
  for (const auto& c : std::vector<Case>{
           {"plain name", "plain name"},
           {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
           {"\x1b[2Jwiped", "?[2Jwiped"},
           {"tab\tline\nbell\x07", "tab?line?bell?"},
           {"del\x7f", "del?"},
           {"c1 \xc2\x9b" "2J \xc2\x80\xc2\x9f", "c1 ?2J ??"},
           {"\xc2\xa0kept", "\xc2\xa0kept"},
           {"raw \x9b" "2J \xff", "raw ?2J ?"},
       })
    EXPECT_EQ(text::printable(c.raw), c.shown) << text::quoted(c.raw);
}
