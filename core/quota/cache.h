// The quota cache: `quota-cache.json` in the data directory holds the last known state of every
// reported account and the monthly cost record; `quota-cache.lock` beside it serialises the runs
// that rewrite it. Writers take the lock before loading; readers never take it.
#pragma once
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/fsutil/lock.h"
#include "core/quota/model.h"
#include "core/quota/monthly.h"

namespace quota::cache {

struct Cache {
  std::map<std::string, Row> accounts;  // by `quota::key`, iterated in key order
  std::optional<monthly::Monthly> monthly;

  bool operator==(const Cache&) const = default;
};

// Why `open` failed: the lock stayed busy for 3 s ("operation would block"), or another I/O error
// with the system's text.
struct OpenError {
  bool would_block = false;
  std::string message;
};

// Creates `dir` (0700) when needed, opens quota-cache.lock (0600), tries the exclusive lock every
// 50 ms for up to 3 s and loads the cache. The lock is held until the returned lock is destroyed.
std::expected<std::pair<fsutil::FileLock, Cache>, OpenError> open(const std::filesystem::path& dir);

// quota-cache.json as it is on disk; an empty cache when the file is missing or unreadable. Takes
// no lock and never fails.
Cache load(const std::filesystem::path& dir);

// As `load`, through a process-wide memo that re-reads the file only when its stamp changed.
std::shared_ptr<const Cache> load_cached(const std::filesystem::path& dir);

// Writes quota-cache.json atomically (compact JSON, mode 0600, folder created 0700); the error is
// the system's text.
std::expected<void, std::string> save(const std::filesystem::path& dir, const Cache& cache);

// Whether `save` would write the same file for both: the rows' memory-only fields (hints, flags
// set for a report) play no part.
bool same_file(const Cache& a, const Cache& b);

}  // namespace quota::cache
