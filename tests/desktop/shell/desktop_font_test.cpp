/*
 * Checks the style sheet built from a font family name: quotes and backslashes gain a backslash,
 * letters outside ASCII pass unchanged, and an empty name gives no rule.
 */
#include "desktop/shell/desktop_font.h"

#include <gtest/gtest.h>

namespace {

// The family is the system's data: whatever it holds, it stays one CSS string.
TEST(DesktopFont, TheFamilyIsOneQuotedCssString) {
  struct Case {
    const char* family;
    const char* sheet;
  };
  // The space after \a ends the escape; without it the b of "break" would be read as another hex
  // digit.
  const Case cases[] = {
      {"DejaVu Sans", ":root { --desktop-font: \"DejaVu Sans\"; }"},
      {"Cantarell", ":root { --desktop-font: \"Cantarell\"; }"},
      {"Noto Sans CJK JP", ":root { --desktop-font: \"Noto Sans CJK JP\"; }"},
      {"Odd\"; } body { display: none; } :root { x: \"",
       ":root { --desktop-font: \"Odd\\\"; } body { display: none; } :root { x: \\\"\"; }"},
      {"Back\\slash", ":root { --desktop-font: \"Back\\\\slash\"; }"},
      {"Line\nbreak", ":root { --desktop-font: \"Line\\a break\"; }"},
      {"Ünïcödé Sans", ":root { --desktop-font: \"Ünïcödé Sans\"; }"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_font::style_sheet(c.family), c.sheet) << c.family;
}

}  // namespace
