// Reading the start of a file on this machine: the path rule, what counts as a file, the limits
// of the text and image readers and how an image's type is told from its bytes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/machine/attachments.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace machine::attachments;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

const machine::Transport here = machine::Transport::local();

// A literal's bytes, NULs included.
template <std::size_t N>
std::string B(const char (&s)[N]) {
  // N counts the literal's closing NUL. A plain conversion to std::string would stop at the first
  // NUL: "RIFF\1\0\0\0WEB" would give 5 bytes instead of 11.
  return std::string(s, N - 1);
}

class LocalRead : public ::testing::Test {
 protected:
  TempDir tmp;
  // The paths that begin with ~/ resolve into the temporary folder.
  ScopedEnv home{"HOME", tmp.path().string()};
  std::string at(const std::string& name, const std::string& bytes) {
    write_file(tmp / name, bytes);
    return (tmp / name).string();
  }
};

TEST_F(LocalRead, PathsAndKindsOfFile) {
  at("f.txt", "hello\n");
  fs::create_directories(tmp / "dir");
  fs::create_symlink(tmp / "f.txt", tmp / "link");
  ::mkfifo((tmp / "fifo").c_str(), 0600);
  struct Case {
    std::string path;
    std::string result;  // the text, or the error
    bool ok;
    fault::Kind kind = fault::Kind::invalid_input;  // of the error
  };
  // A link to a file is followed. The fifo has to be refused by its kind: opening it for reading
  // would wait for a writer that does not come.
  const Case cases[] = {
      {"~/f.txt", "hello\n", true},
      {(tmp / "link").string(), "hello\n", true},
      {"f.txt", "Path must be absolute", false},
      {"", "Path must be absolute", false},
      {"~user/f.txt", "Path must be absolute", false},
      {(tmp / "f\n.txt").string(), "Path must be absolute", false},
      {(tmp / "dir").string(), "Not a file", false},
      {"~", "Not a file", false},
      {(tmp / "fifo").string(), "Not a file", false},
      {(tmp / "missing").string(), "No such file or directory (os error 2)", false, fault::Kind::not_found},
  };
  for (const auto& c : cases) {
    auto r = read_text(here, c.path);
    ASSERT_EQ(bool(r), c.ok) << c.path;
    if (r) EXPECT_EQ(*r, c.result) << c.path;
    else EXPECT_EQ(r.error(), fault::Error(c.result, c.kind)) << c.path;
  }
  // read_head cuts at the byte count alone, without the rule about whole lines that read_text has.
  auto head = read_head(here, "~/f.txt", 3);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "hel");
}

TEST_F(LocalRead, TextLimits) {
  const std::size_t limit = 524288;
  struct Case {
    std::string name, bytes;
    std::optional<std::string> text;  // none: "Binary file"
  };
  // A file that fills the limit is treated as cut, even at exactly 524288 bytes, so the text ends
  // after its last LF and is empty if there is none. A shorter file keeps its unfinished last
  // line. A NUL counts only among the first 8192 bytes, at index 0 to 8191. In the last case \xc3
  // opens a two-byte character that the bracket does not continue, so the bracket itself survives.
  const Case cases[] = {
      {"exact without LF", std::string(limit, 'a'), ""},
      {"longer, cut after the last LF", "ab\ncd\n" + std::string(limit, 'z'), "ab\ncd\n"},
      {"shorter keeps all", "ab\ncd", "ab\ncd"},
      {"NUL first", std::string("\0text", 5), std::nullopt},
      {"NUL at 8191", std::string(8191, 'a') + '\0', std::nullopt},
      {"NUL at 8192 is not looked at", std::string(8192, 'a') + '\0' + "\n", std::string(8192, 'a') + '\0' + "\n"},
      {"invalid UTF-8 replaced", "a\xff\xc3(b", "a\uFFFD\uFFFD(b"},
  };
  for (const auto& c : cases) {
    auto r = read_text(here, at("t", c.bytes));
    if (!c.text) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), fault::Error("Binary file", fault::Kind::invalid_input)) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_TRUE(*r == *c.text) << c.name;
  }
}

TEST_F(LocalRead, ImageTypesComeFromTheBytes) {
  const std::string png = B("\x89PNG\r\n\x1a\n");
  struct Case {
    std::string bytes;
    std::string mime;  // empty: not an image
  };
  // For WebP the four letters at offset 8 decide, and 11 bytes are too few; the RIFF size is not
  // compared with the length. For SVG, leading white space, U+3000 included, is skipped, and then
  // a tag has to follow. The svg tag may come later, but only near the start: after the 21 bytes
  // of the XML line and 1100 spaces it stands at offset 1121 and is not found.
  const Case cases[] = {
      {png + "rest", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {B("RIFF\1\0\0\0WEBPVP8 "), "image/webp"},
      {B("RIFF\1\0\0\0WEBP"), "image/webp"},
      {B("RIFF\1\0\0\0WAVE"), ""},
      {B("RIFF\1\0\0\0WEB"), ""},
      {"BMxx", "image/bmp"},
      {" \n\t<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"\u3000<?xml version='1.0'?><svg/>", "image/svg+xml"},
      {"<html><body><svg/></body>", "image/svg+xml"},
      {"<?xml version='1.0'?>" + std::string(1100, ' ') + "<svg/>", ""},
      {"x<svg/>", ""},
      {"\x89", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = read_image(here, at("img", c.bytes));
    if (c.mime.empty()) {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error(), fault::Error("Not a PNG, JPEG, GIF, WebP, BMP or SVG image", fault::Kind::invalid_input));
      continue;
    }
    ASSERT_TRUE(r) << c.bytes << ": " << r.error();
    EXPECT_EQ(r->mime, c.mime) << c.bytes;
    EXPECT_EQ(r->bytes, c.bytes);
  }
}

TEST_F(LocalRead, ImagesUpToFortyMebibytes) {
  // 40 * 1024 * 1024 bytes. Growing the file fills it with zeros, which still counts as a PNG
  // because only the first bytes are looked at.
  const std::size_t limit = 41943040;
  auto path = at("big.png", std::string("\x89PNG\r\n\x1a\n", 8));
  fs::resize_file(path, limit);
  auto fits = read_image(here, path);
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->bytes.size(), limit);
  fs::resize_file(path, limit + 1);
  EXPECT_EQ(read_image(here, path).error(), fault::Error("Image exceeds 40 MB", fault::Kind::invalid_input));
}

}  // namespace
