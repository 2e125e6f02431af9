#include "desktop/shell/notices.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/tempdir.h"

namespace {

TEST(Notices, AnswersAndActions) {
  struct Case {
    std::string identifier;
    std::optional<std::string> action;
    bool shows_main;
  };
  for (const auto& c : std::vector<Case>{{"allow", "allow", false},
                                         {"deny", "deny", false},
                                         {"answer", "answer", true},
                                         {"default", "open", true},
                                         {"dismiss", std::nullopt, false},
                                         {"Allow", std::nullopt, false}}) {
    EXPECT_EQ(notice::action_for(c.identifier), c.action) << c.identifier;
    if (c.action) { EXPECT_EQ(notice::shows_main(*c.action), c.shows_main) << c.identifier; }
  }
  using Actions = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(notice::actions(std::nullopt), Actions{});
  EXPECT_EQ(notice::actions(commands::notice::Kind::approve), (Actions{{"allow", "Allow"}, {"deny", "Deny"}}));
  EXPECT_EQ(notice::actions(commands::notice::Kind::answer), (Actions{{"answer", "Answer"}}));
}

TEST(Notices, InstalledOnlyInAPrefixWithItsDesktopEntry) {
  testing_support::TempDir dir;
  const auto prefix = dir.path() / "prefix";
  std::filesystem::create_directories(prefix / "bin");
  EXPECT_FALSE(notice::installed(prefix / "bin" / "tamberly"));
  std::filesystem::create_directories(prefix / "share" / "applications");
  std::ofstream(prefix / "share" / "applications" / "dev.oru.tamberly.desktop") << "[Desktop Entry]\n";
  EXPECT_TRUE(notice::installed(prefix / "bin" / "tamberly"));
  EXPECT_FALSE(notice::installed(prefix / "libexec" / "tamberly"));
  EXPECT_FALSE(notice::installed("tamberly"));
}

}  // namespace
