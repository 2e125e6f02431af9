// File stamps and the per-process cache of parsed files built on them.
//
// Readers of files that change rarely but are read often (the identity log, the quota cache,
// devices.json, phone grants, ...) keep the parsed value in one process-wide cache, a static
// named CACHE, and parse the file again only when its stamp changes:
//
//   static fsutil::StampCache<Registry> CACHE;
//   Registry load(const std::filesystem::path& file) {
//     return CACHE.get(file, [](const auto& p) { return parse(p); }, [] { return Registry{}; });
//   }
//
// The stamp is always taken before the file is read, so a file that changes while it is being
// read is cached under the older stamp and read again at the next call, never served stale.
// The cache's mutex is held only to look up or store, never while the file is read or parsed:
// two threads that miss at once both read the file and the later store wins.
#pragma once
#include <concepts>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

struct stat;

namespace fsutil {

// A file time as nanoseconds since the epoch, held at the ends of the 64-bit range beyond them
// (before 1678 or after 2262: a time anyone can set with `touch`).
std::int64_t nanoseconds(const struct ::timespec& t);

// A file's metadata fingerprint from one stat (symbolic links followed). A file replaced by
// atomic_write (a new inode) or whose metadata changed gets a different stamp even when its size
// and modification time did not change.
struct FileStamp {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_sec = 0;
  std::int64_t modified_nsec = 0;
  std::int64_t changed_sec = 0;
  std::int64_t changed_nsec = 0;

  static FileStamp from(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};

// The stamp of `path`; none when its metadata cannot be read (the file counts as missing).
std::optional<FileStamp> stamp(const std::filesystem::path& path);

// Parsed values of many files, one entry per path (paths compare component by component).
template <class T>
class StampCache {
 public:
  // The value of `path`: a copy of the cached one while the file's stamp is unchanged, otherwise
  // `parse(path)`, stored for the next call. A file whose metadata cannot
  // be read gives `missing()` and leaves the cache as it is.
  template <class Parse, class Missing>
  T get(const std::filesystem::path& path, Parse&& parse, Missing&& missing) {
    std::optional<FileStamp> current = stamp(path);
    if (!current) return missing();
    if (std::optional<T> hit = lookup(path, *current)) return std::move(*hit);
    T value = parse(path);
    store(path, *current, value);
    return value;
  }

  // The two halves of `get`, for readers that need the stamp themselves.
  std::optional<T> lookup(const std::filesystem::path& path, const FileStamp& st) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second.first == st)) return std::nullopt;
    return it->second.second;
  }
  void store(const std::filesystem::path& path, const FileStamp& st, T value) {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(path, std::pair<FileStamp, T>(st, std::move(value)));
  }

 private:
  mutable std::mutex mu_;
  std::map<std::filesystem::path, std::pair<FileStamp, T>> entries_;
};

// The one-entry form, for readers of a single file at a time. `Key` is what must be equal for the
// cached value to serve: a FileStamp for one file, or for a value built from several files a
// tuple of optional stamps (a missing file having none).
template <class T, class Key = FileStamp>
class StampSlot {
 public:
  template <class Parse, class Missing>
  T get(const std::filesystem::path& path, Parse&& parse, Missing&& missing)
    requires std::same_as<Key, FileStamp>
  {
    std::optional<FileStamp> current = stamp(path);
    if (!current) return missing();
    if (std::optional<T> hit = lookup(path, *current)) return std::move(*hit);
    T value = parse(path);
    store(path, *current, value);
    return value;
  }

  std::optional<T> lookup(const std::filesystem::path& path, const Key& key) const {
    std::lock_guard lock(mu_);
    if (!entry_ || entry_->path != path || !(entry_->key == key)) return std::nullopt;
    return entry_->value;
  }
  void store(const std::filesystem::path& path, const Key& key, T value) {
    std::lock_guard lock(mu_);
    entry_ = Entry{path, key, std::move(value)};
  }

 private:
  struct Entry {
    std::filesystem::path path;
    Key key;
    T value;
  };
  mutable std::mutex mu_;
  std::optional<Entry> entry_;
};

}  // namespace fsutil
