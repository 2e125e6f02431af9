// How WebKit draws the pages. The views ask for no hardware acceleration (the pages are plain
// documents), yet WebKit's DMA-BUF renderer still sets up EGL in this process and in each web
// process before the first page can load: on a computer without a GPU that is a software GL
// (llvmpipe) whose start costs a tenth of a second or more and which draws nothing the pages
// need. Its buffers only pay off where a GPU render node can share them, so the shell turns the
// renderer off where /dev/dri holds no render node and leaves WebKit's own choice wherever one
// exists. A WEBKIT_DISABLE_DMABUF_RENDERER that the user has set, to any value, is kept as it is.
#pragma once
#include <filesystem>

namespace renderer {

// The environment variable WebKit reads, in this process and in the web processes it starts.
inline constexpr const char* kDisableDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";

// True when no entry of `dri` (the DRM device folder) is a render node ("renderD…"); a missing
// or unreadable folder has none.
bool lacks_render_node(const std::filesystem::path& dri);

// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 when the user has not set it and `dri` holds no render
// node. Changes the environment: call before any other thread runs and before GTK or WebKit
// start.
void choose(const std::filesystem::path& dri = "/dev/dri");

}  // namespace renderer
