// The import of a saved Claude login into a native profile. Includes jsonio.h: include it from
// .cpp files.
#pragma once
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/accounts/error.h"
#include "core/jsonio.h"

namespace accounts::native_claude {

// Turns a saved Claude login (its credentials document) of account `source_id` into a committed,
// unselected profile of `alias`: the credentials go into a pending generation's
// .credentials.json, `<program> --init-only` initialises the folder (15 s), the account it
// records must be `source_id`, and no other alias may hold that account already.
std::expected<void, Error> import_snapshot(std::string_view alias, const jsonio::Json& credentials,
                                           std::string_view source_id, std::string_view program,
                                           const std::filesystem::path& tap);

}  // namespace accounts::native_claude
