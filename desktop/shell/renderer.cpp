/*
 * Looks through the DRM folder for a render node and, on finding none, sets the variable that
 * turns WebKit's DMA-BUF renderer off.
 */
#include "desktop/shell/renderer.h"

#include <cstdlib>
#include <system_error>

namespace renderer {

bool lacks_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return false;
  return true;
}

void choose(const std::filesystem::path& dri) {
  if (std::getenv(kDisableDmabuf) != nullptr) return;
  // Overwrite flag 0 keeps an existing value.
  if (lacks_render_node(dri)) setenv(kDisableDmabuf, "1", 0);
}

}  // namespace renderer
