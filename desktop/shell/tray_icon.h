// How a template image shows on a menu-bar icon here. A panel recolours nothing (a status item
// has no template mode), so an image drawn in black alone vanishes on a dark panel: its template
// form keeps the black figure and gives it a light halo, which reads on light and dark panels.
#pragma once
#include <cstdint>
#include <vector>

namespace tray_icon {

// The template form of RGBA pixels (rows from the top, straight alpha): the figure's alpha in
// black over a white halo about 1.5 pixels wide around it.
std::vector<std::uint8_t> outlined(const std::uint8_t* rgba, int width, int height);

}  // namespace tray_icon
