/*
 * Registers listeners for named events and checks which channels an event reaches for a given
 * target. A listener holds the target it listens to and the view it lives in, and both count when
 * a label is matched. Removal by id, by view and by channel is then run on the same registry, so
 * each expectation depends on the removals before it.
 */
#include "desktop/shell/events.h"

#include <gtest/gtest.h>

namespace {

using events::Target;
using Kind = events::Target::Kind;

TEST(Events, WhichListenersAnEventReaches) {
  events::Registry r;
  const auto any_main = r.add("ping", {Kind::any, ""}, "main", 1);
  r.add("ping", {Kind::any, ""}, "tray", 2);
  r.add("ping", {Kind::any_label, "tray"}, "main", 3);
  r.add("ping", {Kind::app, ""}, "island", 4);
  r.add("pong", {Kind::any, ""}, "main", 5);
  auto channels = [&](std::optional<Target> to) {
    std::vector<std::uint32_t> out;
    for (const auto& l : r.reached("ping", to)) out.push_back(l.channel);
    return out;
  };
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(channels(std::nullopt), (V{1, 2, 3, 4}));                  // every target
  EXPECT_EQ(channels(Target{Kind::any, ""}), (V{1, 2, 3, 4}));
  EXPECT_EQ(channels(Target{Kind::app, ""}), (V{1, 2, 4}));            // listeners of any target, and the app's
  // Channels 1 and 2 both listen to any target, but a labelled event reaches such a listener only
  // in the view of that label.
  EXPECT_EQ(channels(Target{Kind::any_label, "main"}), (V{1}));        // main's own page
  EXPECT_EQ(channels(Target{Kind::window, "tray"}), (V{2, 3}));        // tray's page, and who listens to tray
  EXPECT_EQ(channels(Target{Kind::webview_window, "island"}), (V{}));  // the island listens to the app only

  EXPECT_TRUE(r.remove("ping", any_main));
  EXPECT_FALSE(r.remove("ping", any_main));
  EXPECT_FALSE(r.remove("pong", 2));  // ids belong to their event
  // Channel 3 stays: it listens to tray but lives in main.
  r.drop_view("tray");
  EXPECT_EQ(channels(std::nullopt), (V{3, 4}));
  r.drop_channel(4);
  EXPECT_EQ(channels(std::nullopt), (V{3}));
  // The size spans all events: channel 3 on ping and channel 5 on pong.
  EXPECT_EQ(r.size(), 2u);

  EXPECT_TRUE(events::reaches_view(std::nullopt, "tray"));
  EXPECT_TRUE(events::reaches_view(Target{Kind::webview, "tray"}, "tray"));
  EXPECT_FALSE(events::reaches_view(Target{Kind::webview, "tray"}, "main"));
  EXPECT_FALSE(events::reaches_view(Target{Kind::app, ""}, "main"));
  EXPECT_TRUE(events::reaches_app(Target{Kind::app, ""}));
  EXPECT_FALSE(events::reaches_app(Target{Kind::window, "main"}));
}

TEST(Events, NamesAndKinds) {
  for (const char* good : {"ping", "tray-action", "a/b:c_d", "X1"}) EXPECT_TRUE(events::valid_name(good)) << good;
  for (const char* bad : {"", "two words", "dot.ted", "é", "a\nb"}) EXPECT_FALSE(events::valid_name(bad)) << bad;
  EXPECT_EQ(events::kind_from("WebviewWindow"), Kind::webview_window);
  EXPECT_EQ(events::kind_from("any"), std::nullopt);
}

}  // namespace
