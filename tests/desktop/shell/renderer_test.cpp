#include "desktop/shell/renderer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/tempdir.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// The DMA-BUF renderer is turned off only where no GPU render node exists, and never against a
// choice the user made in the environment.
TEST(Renderer, DmabufRendererOffWithoutARenderNodeUnlessTheUserChose) {
  struct Case {
    const char* what;
    std::optional<std::string> user;              // WEBKIT_DISABLE_DMABUF_RENDERER at the start
    std::optional<std::vector<const char*>> dri;  // the DRM folder's entries; none: no folder
    bool lacks_render_node;
    std::optional<std::string> after;             // the variable once the shell has chosen
  };
  const std::vector<Case> cases = {
      {"no DRM folder (a virtual display)", std::nullopt, std::nullopt, true, "1"},
      {"a display card without a render node", std::nullopt, std::vector{"card0", "by-path"}, true, "1"},
      {"a GPU render node", std::nullopt, std::vector{"card0", "renderD128"}, false, std::nullopt},
      {"the user turned the renderer on", "0", std::nullopt, true, "0"},
      {"the user turned it off beside a GPU", "1", std::vector{"renderD128"}, false, "1"},
      {"the user set it empty", "", std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const auto dri = home / "dri";
    if (c.dri)
      for (const char* entry : *c.dri) write_file(dri / entry, "");
    ScopedEnv env(renderer::kDisableDmabuf, c.user);
    EXPECT_EQ(renderer::lacks_render_node(dri), c.lacks_render_node);
    renderer::choose(dri);
    const char* now = std::getenv(renderer::kDisableDmabuf);
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after);
  }
}

}  // namespace
