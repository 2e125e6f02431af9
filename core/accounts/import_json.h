// Reading one profile of the earlier tool's folder. Includes jsonio.h: include it from .cpp
// files.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/accounts/store.h"
#include "core/jsonio.h"

namespace accounts::import {

struct Profile {
  jsonio::Json payload;                  // Codex: the whole auth.json; Claude: {"claudeAiOauth": ...}
  std::optional<std::string> source_id;  // the account the login belongs to
};

// Reads and checks the profile `name` of a profiles folder; the error is the skip reason.
std::expected<Profile, std::string> read_profile(Agent provider, const std::filesystem::path& profiles,
                                                 std::string_view name);

// "saved login unavailable" / "saved login unreadable".
std::expected<jsonio::Json, std::string> read_json(const std::filesystem::path& path);

}  // namespace accounts::import
