// The desktop's quota commands: this computer's quota report, all accounts or one provider's (or
// one account's) fetched again, written compactly as the command-line program's JSON.
#pragma once
#include <array>
#include <optional>
#include <span>
#include <string>

#include "desktop/host/app.h"
#include "desktop/host/command_table.h"

namespace commands::quota::command {

app::Reply quota_get(bool refresh);
// The fleet view: this computer's run completed with its identity and cached sessions, merged
// with what the catalogue's machines answer (or last answered).
app::Reply quota_fleet(bool refresh);
app::Reply usage_refresh(const std::optional<std::string>& provider, const std::optional<std::string>& account);

}  // namespace commands::quota::command

namespace commands::quota {

// This area's entries of the command table (desktop/commands/table.h); their argument structs
// and handlers are in quota.cpp.
struct Commands {
  static constexpr auto table = [] {
    using enum command_table::Type;
    using R = command_table::Runs;
    [[maybe_unused]] constexpr bool opt = true;
    return std::to_array<command_table::Entry>({
        {"quota_get", R::pool, {{"refresh", flag}}, "QuotaReport"},
        {"quota_fleet", R::pool, {{"refresh", flag}}, "Fleet"},
        {"usage_refresh", R::pool, {{"provider", text, opt}, {"account", text, opt}}, "QuotaReport"},
    });
  }();
  // The handlers, paired with `table` place by place.
  static std::span<const command_table::Handler> handlers();
};

}  // namespace commands::quota
