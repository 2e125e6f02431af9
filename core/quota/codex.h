// Codex limits, read from Codex's own `codex app-server`, which speaks JSON-RPC (one JSON object
// per line) on its standard input and output. One exchange per fetch:
//
//   -> {"id":1,"method":"initialize","params":{"clientInfo":{"name":"quillmore",...}}}
//   -> {"method":"initialized"}
//   -> {"id":2,"method":"account/read","params":{"refreshToken":false}}
//   -> {"id":3,"method":"account/rateLimits/read"}
//
// The reply to "account/rateLimits/read" carries {"rateLimits": {"primary": {"usedPercent",
// "windowDurationMins", "resetsAt"}, "secondary": {...}, "planType"}}; lines without an "id" are
// notifications and are skipped. The child runs at most 30 s and is killed after that.
//
// The live login is ~/.codex/auth.json. A saved login (from the Keychain) is read in a private
// Codex home made for the one call and removed after it; when Codex rotated the token there, the
// new login is saved back.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/quota/model.h"

namespace quota::codex {

// The live login's limits. `expected_acct`, when given, is the account fingerprint the login must
// have ("Codex account identity changed" otherwise).
Outcome fetch_live(const std::optional<std::string>& expected_acct, const std::filesystem::path& home);

// The limits of the saved login `alias`. An account that is live, by `active` or because the live
// login is of its account, is read through the live login (both hold one refresh token, and
// rotating it in a private copy would end the live one).
Outcome fetch_saved(const std::string& alias, const std::optional<std::string>& expected_acct, bool active,
                    const std::filesystem::path& data_dir, const std::filesystem::path& home);

// The program started as the app-server: "codex", found on PATH.
inline constexpr const char* PROGRAM = "codex";

}  // namespace quota::codex
