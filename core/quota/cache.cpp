/*
 * Keeps the quota cache as one JSON file that is read and replaced as a whole. A writer calls
 * `open`, changes the Cache it gets and calls `save` while still holding the returned lock,
 * because `save` takes none itself. Readers go through `load` or the memo of `load_cached`.
 */
#include "core/quota/cache.h"

#include "core/fsutil/read.h"
#include "core/fsutil/stamp.h"
#include "core/jsonio.h"
#include "core/quota/files.h"
#include "core/quota/model_json.h"

namespace quota::cache {

namespace {

constexpr const char* CACHE_FILE = "quota-cache.json";
constexpr const char* LOCK_FILE = "quota-cache.lock";

Cache parse_file(const std::filesystem::path& file) {
  auto value = read_json_value(file);
  if (!value) return {};
  auto parsed = quota::read<Cache>(*value);
  return parsed ? std::move(*parsed) : Cache{};
}

fsutil::StampSlot<std::shared_ptr<const Cache>> CACHE;

}  // namespace

std::expected<std::pair<fsutil::FileLock, Cache>, OpenError> open(const std::filesystem::path& dir) {
  // The folder comes first because the lock file is created inside it.
  if (auto made = files::make_private_dir(dir); !made) return std::unexpected(OpenError{false, made.error()});
  auto lock = fsutil::FileLock::lock(dir / LOCK_FILE, 0600);
  if (!lock) {
    if (fsutil::FileLock::busy(lock.error())) return std::unexpected(OpenError{true, "operation would block"});
    return std::unexpected(OpenError{false, fsutil::error_text(dir / LOCK_FILE, lock.error())});
  }
  // Loading only once the lock is held means the Cache includes what the previous lock holder
  // saved; loaded earlier, it could be out of date and a save would undo that work.
  return std::pair<fsutil::FileLock, Cache>(std::move(*lock), load(dir));
}

Cache load(const std::filesystem::path& dir) { return parse_file(dir / CACHE_FILE); }

std::shared_ptr<const Cache> load_cached(const std::filesystem::path& dir) {
  return CACHE.get(
      dir / CACHE_FILE,
      [](const std::filesystem::path& file) { return std::make_shared<const Cache>(parse_file(file)); },
      [] { return std::make_shared<const Cache>(); });
}

std::expected<void, std::string> save(const std::filesystem::path& dir, const Cache& cache) {
  return files::write_private(dir / CACHE_FILE, jsonio::compact(jsonio::Json(cache)));
}

bool same_file(const Cache& a, const Cache& b) { return jsonio::Json(a) == jsonio::Json(b); }

}  // namespace quota::cache
