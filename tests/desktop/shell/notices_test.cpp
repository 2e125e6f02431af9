/*
 * Covers how a desktop notification is prepared and answered: the buttons for each kind, the
 * action behind the identifier that comes back, and the body text sent to the server. It also
 * checks when the program counts as installed, which depends on files around its executable.
 */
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
  // A "default" answer becomes the action "open", while dismissing gives none. Case matters, so
  // "Allow" is unknown.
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
  // A notice without a kind offers no buttons.
  EXPECT_EQ(notice::actions(std::nullopt), Actions{});
  EXPECT_EQ(notice::actions(commands::notice::Kind::approve), (Actions{{"allow", "Allow"}, {"deny", "Deny"}}));
  EXPECT_EQ(notice::actions(commands::notice::Kind::answer), (Actions{{"answer", "Answer"}}));
}

TEST(Notices, PaneTextReachesAMarkupServerAsText) {
  struct Case {
    std::string text;
    bool markup;
    std::string body;
  };
  // For a markup server only &, < and > are replaced here; quotes stay. Text that already looks
  // escaped is escaped again, so "&lt;" is shown as those four characters.
  for (const auto& c : std::vector<Case>{{"<a href=\"https://x\">open</a> & <b>go</b>", true,
                                          "&lt;a href=\"https://x\"&gt;open&lt;/a&gt; &amp; &lt;b&gt;go&lt;/b&gt;"},
                                         {"a &lt; b", true, "a &amp;lt; b"},
                                         {"<b>as written</b> & more", false, "<b>as written</b> & more"},
                                         {"caf\u00e9 \u00b7 done", true, "caf\u00e9 \u00b7 done"}})
    EXPECT_EQ(notice::body_for_server(c.text, c.markup), c.body) << c.text;
}

TEST(Notices, InstalledOnlyInAPrefixWithItsDesktopEntry) {
  testing_support::TempDir dir;
  const auto prefix = dir.path() / "prefix";
  std::filesystem::create_directories(prefix / "bin");
  EXPECT_FALSE(notice::installed(prefix / "bin" / "tamberly"));
  std::filesystem::create_directories(prefix / "share" / "applications");
  std::ofstream(prefix / "share" / "applications" / "dev.oru.tamberly.desktop") << "[Desktop Entry]\n";
  EXPECT_TRUE(notice::installed(prefix / "bin" / "tamberly"));
  // The prefix has its desktop entry by now, but the executable must sit in bin.
  EXPECT_FALSE(notice::installed(prefix / "libexec" / "tamberly"));
  // A bare name gives no prefix to look in.
  EXPECT_FALSE(notice::installed("tamberly"));
}

}  // namespace
