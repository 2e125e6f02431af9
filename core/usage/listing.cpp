/*
 * Turns a binary file of folder listings into a lookup table and, after a walk, back into bytes
 * for the next one. The constructor parses the bytes, and a walk then announces its root with
 * `walking`, asks `find` for each folder, and hands what it had to list itself to `keep`. The
 * parsed part does not change after construction except for one atomic flag per folder, so lookups
 * take no lock, while new listings and roots are gathered under the mutex. `changed` merges both
 * sides and belongs after the walk, because a folder not looked up by then counts as gone.
 */
#include "core/usage/listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "core/binio.h"
#include "core/fsutil/read.h"
#include "core/fsutil/stamp.h"

namespace usage::listing {

namespace {

// The file's mark and version (binio::framed).
constexpr std::string_view MARK = "qmlisted";
constexpr std::uint32_t VERSION = 1;
// Far above the listings of any real history (about 60 bytes per file).
constexpr std::size_t MAX_FILE = std::size_t{256} << 20;

// The constructor reads these fields back in this same order, so a change here needs the same
// change there and a new `VERSION`.
void write_folder(binio::Out& o, std::string_view path, const Stamp& stamp, std::uint32_t count) {
  o.text(path);
  o.i64(stamp.modified_ns);
  o.i64(stamp.changed_ns);
  o.u64(stamp.inode);
  o.u64(stamp.device);
  o.u32(count);
}

}  // namespace

Stamp stamp_of(const struct ::stat& st) {
  return Stamp{fsutil::nanoseconds(st.st_mtim), fsutil::nanoseconds(st.st_ctim), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::uint64_t>(st.st_dev)};
}

Cache::Cache(std::string bytes, std::int64_t trust_seconds)
    : trust_ns_(trust_seconds * 1'000'000'000), bytes_(std::move(bytes)) {
  std::optional<std::string_view> body = binio::unframed(bytes_, MARK, VERSION);
  if (!body) return;
  binio::In in(*body);
  // The argument is the fixed part of one folder record, 40 bytes: 4 for the path's length, four
  // 8-byte stamp fields and 4 for the entry count.
  const std::size_t folders = in.count(4 + 8 * 4 + 4);
  folders_.reserve(folders);
  entries_.reserve(body->size() / 32);  // a typical entry takes more: the reserve rarely grows
  for (std::size_t i = 0; i < folders && in.ok(); ++i) {
    Folder f;
    f.path = in.text();
    f.stamp.modified_ns = in.i64();
    f.stamp.changed_ns = in.i64();
    f.stamp.inode = in.u64();
    f.stamp.device = in.u64();
    const std::size_t count = in.count(1 + 4);
    f.first = static_cast<std::uint32_t>(entries_.size());
    f.count = static_cast<std::uint32_t>(count);
    for (std::size_t e = 0; e < count && in.ok(); ++e) {
      bool folder = in.flag();
      std::string_view name = in.text();
      // An entry is one name in its folder: nothing that would lead the walk elsewhere.
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
          name.find('\0') != std::string_view::npos)
        in.fail();
      entries_.push_back(Entry{name, folder});
    }
    folders_.push_back(f);
  }
  if (in.done()) {
    // A power of two lets a mask replace the modulo, and at least half the cells stay empty, so
    // each probe ends: 8 folders get 16 cells, 9 get 32.
    std::size_t size = 16;
    while (size < 2 * folders_.size()) size <<= 1;
    cells_.assign(size, 0);
    for (std::size_t i = 0; i < folders_.size() && in.ok(); ++i) {
      std::size_t at = std::hash<std::string_view>{}(folders_[i].path) & (size - 1);
      for (; cells_[at] != 0; at = (at + 1) & (size - 1))
        if (folders_[cells_[at] - 1].path == folders_[i].path) in.fail();  // one folder listed twice
      cells_[at] = static_cast<std::uint32_t>(i + 1);
    }
  }
  // Asked again because a path listed twice only shows while the table is built; the listings are
  // then dropped as a whole.
  if (!in.done()) {
    folders_.clear();
    cells_.clear();
    entries_.clear();
    return;
  }
  used_ = std::make_unique<std::atomic<bool>[]>(folders_.size());
}

std::unique_ptr<Cache> Cache::read(const std::filesystem::path& file) {
  auto bytes = fsutil::read_regular(file, MAX_FILE, fsutil::Links::refuse);
  if (!bytes) return std::make_unique<Cache>();
  return std::make_unique<Cache>(std::move(*bytes));
}

std::optional<std::size_t> Cache::position(std::string_view path) const {
  if (cells_.empty()) return std::nullopt;
  const std::size_t mask = cells_.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(path) & mask; cells_[at] != 0; at = (at + 1) & mask)
    if (folders_[cells_[at] - 1].path == path) return cells_[at] - 1;
  return std::nullopt;
}

// A stale stamp leaves the folder unmarked, so `changed` drops the old listing if its root was
// walked, and one given to `keep` can take its place.
std::optional<std::span<const Entry>> Cache::find(std::string_view path, const Stamp& stamp) const {
  std::optional<std::size_t> at = position(path);
  if (!at || !(folders_[*at].stamp == stamp)) return std::nullopt;
  // Relaxed order is enough, since the flag publishes no other data.
  used_[*at].store(true, std::memory_order_relaxed);
  const Folder& f = folders_[*at];
  return std::span<const Entry>(entries_).subspan(f.first, f.count);
}

void Cache::walking(std::string_view root) {
  std::lock_guard guard(lock_);
  roots_.emplace_back(root);
}

bool Cache::below_walked(std::string_view path) const {
  for (std::string_view root : roots_) {
    while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
    if (path == root) return true;
    // The match must end at a separator: root "/a/b" covers "/a/b/c" but not "/a/bc". The index is
    // in range because an equal path has already returned.
    if (path.starts_with(root) && (root.ends_with('/') || path[root.size()] == '/')) return true;
  }
  return false;
}

void Cache::keep(std::string_view path, const Stamp& stamp, const std::vector<std::pair<std::string, bool>>& entries,
                 std::int64_t now_ns) {
  // Both times must be old enough: with 2 seconds of trust, a folder changed at 10.0 s is kept
  // when listed at 12.0 s but not at 11.5 s. A time in the future gives a negative age and is
  // refused.
  const bool trusted = now_ns - stamp.modified_ns >= trust_ns_ && now_ns - stamp.changed_ns >= trust_ns_;
  if (!trusted) return;
  std::lock_guard guard(lock_);
  taken_.push_back(Taken{std::string(path), stamp, entries});
}

std::optional<std::string> Cache::changed() const {
  std::lock_guard guard(lock_);
  // The folders to write, by path, so that one set of listings always gives the same file: the
  // ones read that a walk found or that lie outside every walked root, and the ones taken (a
  // folder walked twice, by two data folders that overlap, once).
  struct Record {
    std::string_view path;
    const Stamp* stamp;
    std::vector<std::pair<std::string_view, bool>> entries;
  };
  auto gone = [&](std::size_t i) { return !used_[i].load(std::memory_order_relaxed) && below_walked(folders_[i].path); };
  bool dropped = false;
  for (std::size_t i = 0; i < folders_.size() && !dropped; ++i) dropped = gone(i);
  if (!dropped && taken_.empty()) return std::nullopt;
  std::vector<Record> outs;
  std::unordered_set<std::string_view> written;
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (gone(i)) continue;
    const Folder& f = folders_[i];
    Record& out = outs.emplace_back(Record{f.path, &f.stamp, {}});
    written.insert(f.path);
    for (std::uint32_t e = f.first; e < f.first + f.count; ++e) out.entries.emplace_back(entries_[e].name, entries_[e].folder);
  }
  for (const Taken& t : taken_) {
    // The first listing of a path wins, and one that `find` confirmed goes before one taken.
    if (!written.insert(t.path).second) continue;
    Record& out = outs.emplace_back(Record{t.path, &t.stamp, {}});
    for (const auto& [name, folder] : t.entries) out.entries.emplace_back(name, folder);
  }
  std::sort(outs.begin(), outs.end(), [](const Record& a, const Record& b) { return a.path < b.path; });
  std::string body;
  binio::Out o(body);
  o.u32(static_cast<std::uint32_t>(outs.size()));
  for (const Record& out : outs) {
    write_folder(o, out.path, *out.stamp, static_cast<std::uint32_t>(out.entries.size()));
    for (const auto& [name, folder] : out.entries) {
      o.u8(folder ? 1 : 0);
      o.text(name);
    }
  }
  return binio::framed(MARK, VERSION, body);
}

}  // namespace usage::listing
