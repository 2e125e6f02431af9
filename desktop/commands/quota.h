// The desktop's quota commands: this computer's quota report, all accounts or one provider's (or
// one account's) fetched again, written compactly as the command-line program's JSON.
#pragma once
#include <optional>
#include <string>

#include "desktop/host/app.h"

namespace quota::command {

app::Reply quota_get(bool refresh);
// The fleet view: this computer's run completed with its identity and cached sessions, merged
// with what the catalogue's machines answer (or last answered).
app::Reply quota_fleet(bool refresh);
app::Reply usage_refresh(const std::optional<std::string>& provider, const std::optional<std::string>& account);

}  // namespace quota::command
