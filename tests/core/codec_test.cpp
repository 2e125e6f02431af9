// The shared byte codecs: one accepted spelling per byte string in each Base64 alphabet, the
// allocation-free check agreeing with the decoder, and the UUID forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/codec.h"

namespace {

TEST(Base64, EncodesBothAlphabetsWithAndWithoutPadding) {
  struct Case {
    std::string bytes, padded, unpadded, url;
  };
  for (const auto& c : std::vector<Case>{{"", "", "", ""},
                                         {"A", "QQ==", "QQ", "QQ"},
                                         {"AB", "QUI=", "QUI", "QUI"},
                                         {"ABC", "QUJD", "QUJD", "QUJD"},
                                         {"\xff\xfe", "//4=", "//4", "__4"},
                                         {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_"}}) {
    EXPECT_EQ(codec::base64_encode(c.bytes), c.padded);
    EXPECT_EQ(codec::base64_encode(c.bytes, false), c.unpadded);
    EXPECT_EQ(codec::base64url_encode(c.bytes), c.url);
    std::string line = "{\"bytes\":\"";  // appended after what a buffer already holds
    codec::base64_append(line, c.bytes);
    EXPECT_EQ(line, "{\"bytes\":\"" + c.padded);
    EXPECT_EQ(codec::base64_decode(c.padded), c.bytes);
    EXPECT_EQ(codec::base64url_decode(c.url), c.bytes);
  }
}

TEST(Base64, DecodesWhatItEncodesAtEveryLength) {
  // Every byte value at every place of a group, and each length of a last group.
  std::string bytes;
  for (int i = 0; i < 771; ++i) bytes += static_cast<char>((i * 167 + i / 256) & 0xff);
  for (size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{767}, size_t{770}}) {
    const std::string part = bytes.substr(0, size);
    EXPECT_EQ(codec::base64_decode(codec::base64_encode(part)), part) << size;
    EXPECT_EQ(codec::base64url_decode(codec::base64url_encode(part)), part) << size;
  }
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
  // Padded standard alphabet: the decoder and the check must agree on every case.
  for (auto [text, ok] : std::vector<std::pair<std::string, bool>>{{"", true},
                                                                   {"QQ==", true},
                                                                   {"QUJD", true},
                                                                   {"QR==", false},  // stray bits
                                                                   {"QUJ=", false},  // stray bits
                                                                   {"Q===", false},
                                                                   {"QUJ", false},
                                                                   {"QU=D", false},
                                                                   {"=QUJ", false},
                                                                   {"QUJD\n", false},
                                                                   {"QUJ-", false},
                                                                   {"QUJD====", false},
                                                                   {"QU\xc3\xa9", false},
                                                                   {"QUJ\xffQUJD", false},
                                                                   {std::string("QUJ\0QUJD", 8), false}}) {
    EXPECT_EQ(codec::base64_decode(text).has_value(), ok) << text;
    EXPECT_EQ(codec::base64_valid(text), ok) << text;
  }
  for (std::string text : {"QQ==", "Q", "QR", "a+b", "ab/c"}) EXPECT_FALSE(codec::base64url_decode(text)) << text;
}

TEST(Base64, TheCheckAgreesWithTheDecoderOnLongTexts) {
  // The check reads whole blocks of 64 at a time and the rest byte by byte: every byte value,
  // at the edges of a block, inside the last whole block and in the part after the blocks.
  const std::string valid(136, 'A');
  for (size_t at : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{100}, size_t{127}, size_t{128}, size_t{131}})
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = valid;
      text[at] = static_cast<char>(byte);
      EXPECT_EQ(codec::base64_valid(text), codec::base64_decode(text).has_value()) << at << " " << byte;
    }
  EXPECT_TRUE(codec::base64_valid(valid));
}

TEST(Hex, ReadsBackOnlyWhatItWrites) {
  const std::string bytes("\x00\x7f\x80\xff{}", 6);
  EXPECT_EQ(codec::hex(bytes), "007f80ff7b7d");
  EXPECT_EQ(codec::unhex(codec::hex(bytes)), bytes);
  EXPECT_EQ(codec::unhex(""), "");
  for (std::string text : {"0", "7F", "0g", "zz", " 0"}) EXPECT_FALSE(codec::unhex(text)) << text;
}

// Only the unreserved characters and "/" stand as they are; a byte that could end the path or
// start an escape, a quote of the surrounding call, a blank and every byte of a UTF-8 name are
// escaped.
TEST(UriPath, EscapesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"/home/ann/a-b_c.d~e/Z9", "/home/ann/a-b_c.d~e/Z9"},
      {"/a b/c?d#e%f.db", "/a%20b/c%3Fd%23e%25f.db"},
      {"/it's", "/it%27s"},
      {"/\u00e9t\u00e9", "/%C3%A9t%C3%A9"},
      {std::string_view("/\0\x7f\xff", 4), "/%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(codec::uri_path(c.in), c.out) << c.in;
}

TEST(Uuid, ParsesEveryStandardFormAndWritesOne) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (std::string text : {canonical, std::string("0F8FAD5BD9CB469FA16570867728950E"),
                           "{" + canonical + "}", "urn:uuid:" + canonical}) {
    auto id = codec::parse_uuid(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(codec::format_uuid(*id), canonical);
  }
  for (std::string text : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb-469f-a165-70867728950e0",
                           "0f8fad5b-d9cb-469f-a165-70867728950g"})
    EXPECT_FALSE(codec::parse_uuid(text)) << text;
  auto fresh = codec::random_uuid();
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)[6] >> 4, 4);
  EXPECT_EQ((*fresh)[8] & 0xc0, 0x80);
}

}  // namespace
