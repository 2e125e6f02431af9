// The pairing offer's QR code: encoded by libqrencode, drawn here as an SVG image.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "desktop/host/app.h"

namespace commands::qr {

// The code of `data` at error-correction level L in the smallest version that holds it (modes
// chosen automatically, no Micro QR), drawn as SVG: 8 px per module, no quiet zone, "#F2EADF"
// background and "#14161D" modules. A version-1 code is 168 x 168. Data that no code holds (too
// long, empty, or with a NUL byte) is invalid_input; an encoder out of memory is busy, with its
// text.
std::expected<std::string, app::Failure> svg(std::string_view data);

}  // namespace commands::qr
