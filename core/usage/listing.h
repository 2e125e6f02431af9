// Folder listings kept between reports, so that a walk of the agents' log folders looks at the
// status of a folder it listed before instead of reading the folder again (a listing costs
// several system calls and a status one). A listing serves while the folder's stamp is the one
// it was taken at: adding, removing or renaming an entry changes the folder's modification and
// change times, and replacing the folder changes its inode. A listing taken less than
// `TRUST_SECONDS` after the folder last changed is not kept, since a change within the same
// tick of the file system's clock would leave the stamp as it was.
//
// Only what the walk collects is kept: the subfolders and the regular "*.jsonl" files of each
// folder, in listing order. The kept listings are one binary file, read whole and trusted
// whole: one that is absent, cut short, damaged, or of another version or byte order counts as
// empty, and is written anew after the next walk.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace usage::listing {

inline constexpr const char* FILE_NAME = "listing.bin";
inline constexpr std::int64_t TRUST_SECONDS = 2;

// What tells that a folder's entries may have changed.
struct Stamp {
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const Stamp&) const = default;
};
Stamp stamp_of(const struct ::stat& st);

// One entry of a folder: a subfolder or a collected file, by name.
struct Entry {
  std::string_view name;
  bool folder = false;
};

// The listings of one walk: those read from the file and those taken during the walk. Thread-safe.
class Cache {
 public:
  // The listings of the file's bytes; bytes that do not read whole give none. A listing is kept
  // when the folder had not changed for `trust_seconds` when it was taken.
  explicit Cache(std::string bytes = {}, std::int64_t trust_seconds = TRUST_SECONDS);
  // The listings kept in `file`; none when it cannot be read.
  static std::unique_ptr<Cache> read(const std::filesystem::path& file);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The entries of the folder at `path` (its text, as the walk builds it) when a kept listing
  // was taken at `stamp`; none otherwise. The entries stay valid as long as the cache.
  std::optional<std::span<const Entry>> find(std::string_view path, const Stamp& stamp) const;
  // Records the listing of the folder at `path` taken at `stamp` (its status before it was read),
  // unless the folder changed too recently for its stamp to be trusted (`now_ns`: the time of the
  // listing, nanoseconds since the epoch).
  void keep(std::string_view path, const Stamp& stamp, const std::vector<std::pair<std::string, bool>>& entries,
            std::int64_t now_ns);

  // Notes that a walk of the folder at `root` (its text) begins: the kept listings of folders
  // at or below it that this walk does not look up are of folders gone, and are dropped.
  void walking(std::string_view root);

  // The file's bytes for the listings this walk found or took, and those of folders outside
  // every walked root; none when they are the ones that were read.
  std::optional<std::string> changed() const;

 private:
  struct Folder {
    std::string_view path;
    Stamp stamp;
    std::uint32_t first = 0, count = 0;  // its entries in `entries_`
  };
  struct Taken {
    std::string path;
    Stamp stamp;
    std::vector<std::pair<std::string, bool>> entries;
  };

  // The position of the folder read at `path`, if any.
  std::optional<std::size_t> position(std::string_view path) const;
  bool below_walked(std::string_view path) const;  // under `lock_`

  std::int64_t trust_ns_;
  std::string bytes_;  // the file read; the names of `folders_` and `entries_` point into it
  std::vector<Folder> folders_;  // in the file's order
  // An open-addressing table of `folders_` by path: a folder's position + 1, 0 for an empty cell.
  std::vector<std::uint32_t> cells_;
  std::vector<Entry> entries_;
  std::unique_ptr<std::atomic<bool>[]> used_;  // one per folder read: whether a walk found it
  mutable std::mutex lock_;
  std::vector<Taken> taken_;  // under `lock_`
  std::vector<std::string> roots_;  // under `lock_`
};

}  // namespace usage::listing
