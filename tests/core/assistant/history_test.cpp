// The chat history file and the web-link check.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/assistant/history.h"
#include "core/assistant/web_url.h"
#include "core/jsonio.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace assistant::history;
using testing_support::TempDir;
using jsonio::Json;

mode_t mode_of(const fs::path& p) {
  // Zeroed so that a failed stat gives mode 0, which matches none of the expected modes. The mask
  // drops the file type and keeps the permission, setuid, setgid and sticky bits.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(History, ValuesRoundTripWithSortedKeysAndPrivateModes) {
  TempDir tmp;
  auto dir = tmp / "a/b/data";
  // Neither the directory nor the file exists yet: reading gives null and clearing succeeds.
  EXPECT_EQ(*history_get(dir), Json(nullptr));
  EXPECT_TRUE(history_clear(dir));
  for (auto text : {R"("text")", "12", "-3.5", "[1,{\"b\":1,\"a\":2}]", "null", "true"}) {
    auto v = jsonio::parse(text);
    ASSERT_TRUE(history_set(dir, *v)) << text;
    EXPECT_EQ(*history_get(dir), jsonio::sorted_keys(*v)) << text;
  }
  ASSERT_TRUE(history_set(dir, *jsonio::parse(R"({"b":1,"a":{"d":1,"c":2}})")));
  EXPECT_EQ(testing_support::read_file(dir / FILE_NAME), R"({"a":{"c":2,"d":1},"b":1})");
  EXPECT_EQ(mode_of(dir), 0700u);
  // Missing parents are made private too, not only the last directory.
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / FILE_NAME), 0600u);
  ASSERT_TRUE(history_clear(dir));
  EXPECT_FALSE(fs::exists(dir / FILE_NAME));
}

TEST(History, TheSizeLimitIsSixteenMebibytesExactly) {
  TempDir tmp;
  ASSERT_TRUE(history_set(tmp.path(), Json("old")));
  Json fits = std::string(MAX_BYTES - 2, 'x');  // two quotes make the limit
  ASSERT_TRUE(history_set(tmp.path(), fits));
  EXPECT_EQ(fs::file_size(tmp / FILE_NAME), MAX_BYTES);
  // One letter more than above: with the two quotes this is MAX_BYTES + 1.
  Json over = std::string(MAX_BYTES - 1, 'x');
  EXPECT_EQ(history_set(tmp.path(), over).error(),
            fault::Error("Assistant history is too large", fault::Kind::invalid_input));
  // The refused save leaves the earlier file whole.
  EXPECT_EQ(fs::file_size(tmp / FILE_NAME), MAX_BYTES);
}

TEST(History, BadFilesAreReportedAndReplaceable) {
  TempDir tmp;
  // Empty, cut short, and valid JSON followed by extra text. The last one is still there for the
  // save below, which must replace it.
  for (std::string bad : {"", "{", "[] x"}) {
    testing_support::write_file(tmp / FILE_NAME, bad);
    EXPECT_EQ(history_get(tmp.path()).error(),
              fault::Error("Assistant history is unreadable", fault::Kind::storage_failed))
        << bad;
  }
  ASSERT_TRUE(history_set(tmp.path(), Json(1)));
  EXPECT_EQ(*history_get(tmp.path()), Json(1));
  fs::remove(tmp / FILE_NAME);
  // A directory in the file's place can be neither read nor cleared, although an empty directory
  // could itself be removed.
  fs::create_directory(tmp / FILE_NAME);
  EXPECT_EQ(history_get(tmp.path()).error(),
            fault::Error("Assistant history is unreadable", fault::Kind::storage_failed));
  EXPECT_EQ(history_clear(tmp.path()).error(),
            fault::Error("Assistant history delete failed", fault::Kind::storage_failed));
  // With a regular file as its parent, the data directory cannot be created.
  testing_support::write_file(tmp / "file", "x");
  EXPECT_EQ(history_set(tmp / "file/sub", Json(1)).error(),
            fault::Error("Quillmore data dir unavailable", fault::Kind::storage_failed));
}

TEST(WebUrl, OnlyHttpLinksWithoutBlanksOrControls) {
  struct Case {
    std::string url;
    bool ok;
  };
  // U+00A0 and U+0085 take two bytes each in UTF-8, so a check for ASCII blanks and controls alone
  // would let them pass, while ü must still be accepted.
  const Case cases[] = {
      {"HTTPS://Example.test/x", true}, {"http://a", true},       {"https://", false},
      {"http://", false},               {"ftp://x", false},       {"mailto:a@b", false},
      {"https://a b", false},           {"https://a\tb", false},  {"https://a\nb", false},
      {"https://a\u00A0b", false},      {"https://a\u0085", false}, {"https://a\x7f", false},
      {" https://a", false},            {"https://ü.test", true},
  };
  for (const auto& c : cases) EXPECT_EQ(assistant::web_url(c.url), c.ok) << c.url;
}

}  // namespace
