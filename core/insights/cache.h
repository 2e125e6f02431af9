// The fold cache: the last fold of every scanned history file, kept as one small JSON file (a
// shard) per source in the "insights-cache" folder of the data directory, so that the next
// report reads the shard instead of scanning an unchanged file. A shard serves while the
// source's stamp (modification time and size, with its "-wal" companion when present) is the
// one stored with it.
//
// No lock: every writer uses a temporary name of its own (process and thread) and then a rename,
// so readers see an old or a new shard, whole. Shards are private to the user (0600).
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace insights::cache {

inline constexpr std::uint32_t VERSION = 3;
inline constexpr const char* DIR_NAME = "insights-cache";

struct Stamp {
  std::int64_t mtime = 0;  // ms since the epoch, the later of the file and its companion
  std::uint64_t size = 0;  // bytes, the two sizes summed (saturating)
  bool operator==(const Stamp&) const = default;
};

// The stamp of a source; none when its metadata cannot be read or its time lies before the
// epoch.
std::optional<Stamp> stamp(const std::filesystem::path& path);

// The text a path is known by (invalid UTF-8 replaced by U+FFFD) and its shard's file name:
// the 16 lower-case hex digits of the text's hash and ".json".
std::string path_text(const std::filesystem::path& path);
std::string shard_name(std::string_view path_text);

class Store {
 public:
  // Creates the directory (and parents) with mode 0700; a failure is ignored.
  explicit Store(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t hits() const { return hits_.load(); }
  std::uint64_t misses() const { return misses_.load(); }

  // The two halves of a lookup, for cache_json.h's `get_or`. `read` gives the shard's text;
  // `write` stores a shard text for a source, through a temporary file, ignoring failures.
  std::optional<std::string> read(std::string_view path_text) const;
  void write(std::string_view path_text, const std::string& shard) const;
  void hit() { hits_.fetch_add(1, std::memory_order_relaxed); }
  void miss() { misses_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::filesystem::path dir_;
  std::atomic<std::uint64_t> hits_{0}, misses_{0};
};

}  // namespace insights::cache
