// The path text rule shared by staging and reading attachments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/machine/attachments.h"

namespace {

// Pairs a text with whether invalid_path rejects it: an accepted path starts with a slash, has no
// control characters and is valid UTF-8.
TEST(AttachmentPaths, TheRule) {
  // The explicit length 4 keeps the NUL inside the string; the bare literal would stop at "/a".
  // The last two rows are a two-byte UTF-8 lead with nothing after it, and a byte UTF-8 does not
  // use.
  for (auto [text, bad] : std::vector<std::pair<std::string, bool>>{{"/tmp/a b.png", false},
                                                                    {"/", false},
                                                                    {"/home/\xc3\xa9t\xc3\xa9", false},
                                                                    {"", true},
                                                                    {"tmp/a", true},
                                                                    {"~/a", true},
                                                                    {"/a\nb", true},
                                                                    {"/a\tb", true},
                                                                    {"/a\x7f", true},
                                                                    {std::string("/a\0b", 4), true},
                                                                    {"/\xc3", true},
                                                                    {"/\xff", true}})
    EXPECT_EQ(machine::attachments::invalid_path(text), bad) << text;
}

}  // namespace
