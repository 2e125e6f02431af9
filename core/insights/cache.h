// The fold cache: the last fold of every scanned history file, kept as one small JSON file (a
// shard) per source in the "insights-cache" folder of the data directory, so that the next
// report reads the shard instead of scanning an unchanged file. A shard serves while the
// source's stamp (modification time, size, status-change time and inode, with a database's
// "-wal" companion when present: `Stamp`) is the one stored with it.
//
// Beside the shards, one binary index file ("index.bin") keeps a summary of every source: what a
// date-bounded report needs to leave a source out without opening it or its shard. A summary
// serves, like a shard, only while the source's stamp is the one stored with it. Other records
// kept per source (counts.h) sit beside its shard under the same key, with a kind in the name.
//
// No lock: every writer uses a temporary name of its own (process and thread) and then a rename,
// so readers see an old or a new shard or index, whole. Shards are private to the user (0600).
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/work/par_map.h"
#include "core/usage/paths.h"

namespace insights::cache {

inline constexpr std::uint32_t VERSION = 5;
inline constexpr const char* DIR_NAME = "insights-cache";

struct Stamp {
  std::int64_t mtime = 0;  // ms since the epoch, the later of the file and its companion
  std::uint64_t size = 0;  // bytes, the two sizes summed (saturating)
  // What tells a file put in place of another of the same size and modification time (a copy
  // that keeps its time, `touch -r`) from the one it replaced: its status-change time in ns (the
  // later of the file and its companion), which nothing sets back, and the file's inode.
  std::int64_t changed = 0;
  std::uint64_t inode = 0;
  bool operator==(const Stamp&) const = default;
};

// The stamp of a source; none when its metadata cannot be read or its time lies before the
// epoch. `own`, when given, receives the source's own modification time (its companion's left
// out) along with it. A line log ("*.jsonl") has no companion: only a database writes one, so a
// log's stamp is its own metadata, one stat.
std::optional<Stamp> stamp(const std::filesystem::path& path, std::int64_t* own = nullptr);

// The text a path is known by (invalid UTF-8 replaced by U+FFFD) and its shard's file name:
// the 16 lower-case hex digits of the text's hash, `kind` (empty for the fold's shard) and ".json".
std::string path_text(const std::filesystem::path& path);
std::string shard_name(std::string_view path_text, std::string_view kind = {});

// What is known of a source at one stamp without reading it; each part may be unknown.
struct Summary {
  bool knows_recorded = false;
  std::optional<std::string> recorded;  // the session id recorded in a transcript's first lines
  bool knows_latest = false;
  // The latest instant the source holds anything of (a usage record, a prompt, an event); none
  // when it holds nothing timed.
  std::optional<std::int64_t> latest;
  bool knows_earliest = false;
  std::optional<std::int64_t> earliest;  // the earliest such instant
  bool operator==(const Summary&) const = default;
};

inline constexpr std::uint32_t INDEX_VERSION = 5;
inline constexpr const char* INDEX_NAME = "index.bin";
inline constexpr std::string_view INDEX_MARK = "qmindex";

class Store {
 public:
  // Creates the directory (and parents) with mode 0700, a failure ignored, and reads the index
  // on a worker beside the caller, which the first use of the index waits for (a caller lists its
  // sources meanwhile); an index that does not read whole counts as empty.
  explicit Store(std::filesystem::path dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::uint64_t hits() const { return hits_.load(); }
  std::uint64_t misses() const { return misses_.load(); }

  // The two halves of a lookup, for cache_json.h's `get_or`. `read` gives the shard's text;
  // `write` stores a shard text for a source, through a temporary file, ignoring failures.
  // `kind` names another record kept per source (shard_name).
  std::optional<std::string> read(std::string_view path_text, std::string_view kind = {}) const;
  void write(std::string_view path_text, const std::string& shard, std::string_view kind = {}) const;
  // Writes a file of the cache's folder under `name` like a shard.
  void write_file(const std::string& name, const std::string& bytes) const;
  void hit(std::uint64_t n = 1) { hits_.fetch_add(n, std::memory_order_relaxed); }
  void miss() { misses_.fetch_add(1, std::memory_order_relaxed); }

  // What is known of a source at this stamp (nothing for another stamp). Thread-safe.
  Summary summary(std::string_view path_text, const Stamp& stamp) const;
  // Records one part of a source's summary at a stamp; what was known for another stamp is
  // forgotten. Thread-safe.
  void note_recorded(std::string_view path_text, const Stamp& stamp, std::optional<std::string> recorded);
  void note_latest(std::string_view path_text, const Stamp& stamp, std::optional<std::int64_t> latest);
  void note_earliest(std::string_view path_text, const Stamp& stamp, std::optional<std::int64_t> earliest);
  // Records what a fold tells of its source at a stamp, its latest and earliest instants, and the
  // session id recorded in its first lines, which `recorded()` reads only when the summary lacks
  // it. A summary that holds all three already is looked up once. Thread-safe.
  void note_fold(std::string_view path_text, const Stamp& stamp, std::optional<std::int64_t> latest,
                 std::optional<std::int64_t> earliest, const std::function<std::optional<std::string>()>& recorded);
  // What pruning by dates needs of a transcript, answered from the summary at its stamp so that
  // a known file is not opened: the session id recorded in its first lines (read once per stamp,
  // then kept), the earlier of its modification time and its latest instant, and its earliest
  // instant when known. A file without a stamp is probed by reading it. `taken`, when given,
  // receives the stamp the file was judged by. Thread-safe.
  usage::paths::Probe probe(const usage::paths::Transcript& transcript, std::optional<Stamp>* taken = nullptr);
  // Writes the index when something was learned since it was read, like a shard (temporary
  // file and rename, failures ignored).
  void save_index();

 private:
  struct Known {
    Stamp stamp;
    Summary summary;
  };
  Known& known_at(std::string_view path_text, const Stamp& stamp);  // with `mu_` held alone
  // The summary at a stamp, with `mu_` held (shared or alone); none for another stamp.
  std::optional<Summary> known(std::string_view path_text, const Stamp& stamp) const;
  void note_instant(std::string_view path_text, const Stamp& stamp, bool Summary::*knows,
                    std::optional<std::int64_t> Summary::*field, std::optional<std::int64_t> value);
  void read_index();

  std::filesystem::path dir_;
  std::atomic<std::uint64_t> hits_{0}, misses_{0};
  // Readers share the index; a note takes it alone only when it changes what is known.
  mutable std::shared_mutex mu_;
  // The summaries by the paths' texts. Those of the index file are decoded from its bytes when
  // looked up: a table by the texts' hashes gives each record's place (a cell holds the top half
  // of its text's hash and the record's offset + 1; 0 for an empty cell), so that reading the
  // index allocates nothing per record. Those this store noted (or changed) are kept whole in
  // `noted_`, keyed by texts that lie in the file's bytes or in `owned_keys_`; they come first.
  std::optional<Known> file_record(std::string_view text, std::string_view* key = nullptr) const;
  std::optional<Known> find(std::string_view text) const;
  std::string_view records_;  // the index file's records, in `index_bytes_`
  std::vector<std::uint64_t> cells_;
  std::unordered_map<std::string_view, Known> noted_;
  std::string index_bytes_;
  std::deque<std::string> owned_keys_;
  bool changed_ = false;
  // Counted down once the index is read; every use of what the reader fills (`index_bytes_`,
  // `records_`, `cells_`) waits for it first.
  mutable std::latch read_{1};
  // Last, so that it is joined before the members it fills go.
  work::Beside reader_;
};

}  // namespace insights::cache
