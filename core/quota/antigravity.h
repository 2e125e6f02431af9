// Antigravity limits. Antigravity reports the signed-in user's status, with a quota per model, in
// one JSON form from two places, asked in this order:
//  - its command-line tool: `agy status --json` (found on PATH; 90 s, 1 MiB of output);
//  - its local language server: found in the process list (`ps`, 3 s) by the words
//    "language_server" and "antigravity" with its "--csrf_token", its listening ports read with
//    `lsof` (3 s), then asked with a POST of GetUserStatus over HTTP on 127.0.0.1 with that token.
// The status: {"userStatus": {"email", "planStatus": {"planInfo": {"planName"}},
//   "cascadeModelConfigData": {"clientModelConfigs": [{"label", "quotaInfo":
//   {"remainingFraction" (0 to 1), "resetTime" (ISO text)}}]}}}.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/quota/model.h"

namespace quota::antigravity {

struct Status {
  Fetched fetched;  // one window per model with a quota; the plan name as tier
  std::optional<std::string> email;
};

// "Antigravity not running" when neither the tool nor the language server answers;
// "Antigravity quota unavailable" when the answer has no model quota.
std::expected<Status, Fail> fetch(const std::filesystem::path& home);

// Whether Antigravity is present: /Applications/Antigravity.app, ~/.gemini/antigravity, or `agy`
// on PATH.
bool installed(const std::filesystem::path& home);

}  // namespace quota::antigravity
