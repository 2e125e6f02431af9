// The quota run: the one pass behind every quota report of this machine. Under quota-cache.lock
// it decides account by account whether the cached row is good enough or the provider must be
// asked, folds each answer (or failure) into the row, adds the monthly cost estimate, writes the
// cache and returns the report.
//
// Refresh rules: a provider is asked at most once a minute per account; a pending retry time is
// honoured unless the caller forces a refresh (and even then while the provider rate limits);
// fresh data is reused for 120 s (300 s for inactive Codex and Claude accounts); Claude prefers
// the status-line readings and checks its direct OAuth path at most every 600 s while they are
// fresh. A run that cannot get the lock within 3 s answers from the cache without asking anyone,
// showing due accounts as loading.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "quota/output.h"
#include "quota/refs.h"

namespace quota {

// Whether one account must be fetched now regardless of the age of its data. Asked once per
// account, in a run that holds the lock.
using Force = std::function<bool(const AccountRef&)>;

// The predicate of a caller's refresh flag: the flag for every account.
Force refresh_flag(bool refresh);

// `refs` in any order; `home` may be empty; `refresh` shortens the reuse of the monthly estimate.
// The report has no `machine` and no `usage` (the caller fills them). Errors: the system's text
// when the lock file cannot be opened or locked (other than a busy lock) or the cache cannot be
// written.
std::expected<output::QuotaReport, std::string> run(const refs::List& refs, const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& home, const Force& force,
                                                    bool refresh);

}  // namespace quota
