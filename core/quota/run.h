// The quota run: the one pass behind every quota report of this machine. Under quota-cache.lock
// it decides account by account whether the cached row is good enough or the provider must be
// asked, folds each answer (or failure) into the row, adds the monthly cost estimate, writes the
// cache and returns the report.
//
// Accounts whose provider calls cannot get in each other's way are asked at the same time: each
// provider on a thread of its own, and every saved Codex login that is not live on its own too
// (the live login and the Claude accounts are asked one after another). The report, its order
// and the cache written are the same as if every account had been asked in turn; the cache is
// written once, by the calling thread, still under the lock.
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
#include <optional>
#include <string>

#include "core/fault.h"
#include "core/quota/output.h"
#include "core/quota/refs.h"

namespace quota {

// Whether one account must be fetched now regardless of the age of its data. Asked once per
// account, in a run that holds the lock.
using Force = std::function<bool(const AccountRef&)>;

// The predicate of a caller's refresh flag: the flag for every account.
Force refresh_flag(bool refresh);

// `refs` in any order; `home` may be empty; `refresh` shortens the reuse of the monthly estimate.
// The report has no `machine` and no `usage` (the caller fills them). Errors, of kind
// `storage_failed`: the system's text when the lock file cannot be opened or locked (other than a
// busy lock) or the cache cannot be written.
std::expected<output::QuotaReport, fault::Error> run(const refs::List& refs, const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& home, const Force& force,
                                                     bool refresh);

// One run over `refs::current()` for this data directory and `HOME`, forcing every account (or
// none) and shortening the monthly estimate's reuse with `refresh`.
std::expected<output::QuotaReport, fault::Error> collect(bool refresh);

// One run that forces the accounts matching both filters (none: any; the texts compared byte for
// byte with the provider word and the account name); the monthly estimate is refreshed exactly
// when no provider is named.
std::expected<output::QuotaReport, fault::Error> refresh(const std::optional<std::string>& provider,
                                                         const std::optional<std::string>& account);

}  // namespace quota
