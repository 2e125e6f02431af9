// The desktop's UI font as the pages name it. Pages ask for `system-ui`, which WebKit takes to be
// the family of GTK's font setting; where that setting names an alias rather than an installed
// family (GTK's own default is "Sans"), WebKit looks the alias up for every size and weight the
// page uses, rejects the answer and looks again for the generic family: the overview's first
// layout spent half its time there. The shell resolves the setting to the installed family once
// (fontconfig's answer, the face WebKit ends up with anyway) and hands it to every page as the
// CSS variable --desktop-font, which the front end's font list puts before `system-ui`.
#pragma once
#include <string>
#include <string_view>

namespace desktop_font {

// The user style sheet that sets --desktop-font on the document's root to `family`, quoted and
// escaped as a CSS string (the name is the system's data, never code); empty when `family` is.
std::string style_sheet(std::string_view family);

}  // namespace desktop_font
