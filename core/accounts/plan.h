// Display labels of subscription plans. Providers report a plan as a lower-case code (in
// Claude's stored login, in Codex's rate-limit reply); users see a short label in account lists
// and quota reports.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace accounts {

// "prolite" and "promax" (exactly, case-sensitively) give "Pro Lite" and "Pro Max"; "unknown"
// and the empty code give none. Any other code is split at "_", empty pieces dropped, each
// piece's first character upper-cased (by the full Unicode mapping, so one character may become
// several) and the rest kept as it is, joined with blanks: "max_20x" gives "Max 20x",
// "proLite" gives "ProLite". A code of underscores alone gives none.
std::optional<std::string> plan_label(std::string_view code);

}  // namespace accounts
