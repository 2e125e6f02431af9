#include "core/usage/memo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/fsutil/fd.h"
#include "core/fsutil/stamp.h"
#include "core/usage/codex/parse.h"
#include "core/usage/codex/replay.h"
#include "core/work/par_map.h"
#include "core/usage/paths.h"
#include "core/usage/scan.h"

namespace usage::memo {
namespace {

struct ClaudeRecord {
  std::string zone;
  Stamp stamp;
  cost::Mode mode;
  Entries entries;
};

struct CodexRecord {
  Stamp stamp;
  std::shared_ptr<const codex::parse::Parsed> parsed;
};

// Keyed by the path's component key, so that spellings of one path share a record.
std::mutex CACHE_LOCK;
std::unordered_map<std::string, ClaudeRecord> CACHE;

std::mutex CODEX_LOCK;
std::unordered_map<std::string, CodexRecord> CODEX;

template <class Map>
void keep_only(std::mutex& lock, Map& map, const std::vector<std::filesystem::path>& keep) {
  std::unordered_set<std::string> wanted;
  for (const auto& p : keep) wanted.insert(paths::component_key(p));
  std::lock_guard guard(lock);
  std::erase_if(map, [&](const auto& item) { return !wanted.contains(item.first); });
}

}  // namespace

std::optional<Stamp> stat(const std::filesystem::path& path) { return fsutil::stamp(path); }

Entries read_with(const paths::Transcript& transcript, const entry::ReadContext& context) {
  return std::make_shared<const entry::Entries>(entry::read_file(transcript, context));
}

Entries read_file(const paths::Transcript& transcript, const entry::ReadContext& context) {
  auto stamp = stat(transcript.path);
  const std::string& zone = context.zone.cache_key();
  if (!stamp || zone.empty()) return read_with(transcript, context);
  std::string key = paths::component_key(transcript.path);
  {
    std::lock_guard guard(CACHE_LOCK);
    if (auto it = CACHE.find(key); it != CACHE.end()) {
      const ClaudeRecord& r = it->second;
      if (r.stamp == *stamp && r.zone == zone && r.mode == context.mode) return r.entries;
    }
  }
  Entries entries = read_with(transcript, context);
  std::lock_guard guard(CACHE_LOCK);
  CACHE[key] = ClaudeRecord{zone, *stamp, context.mode, entries};
  return entries;
}

void evict(const std::vector<std::filesystem::path>& keep) { keep_only(CACHE_LOCK, CACHE, keep); }

std::shared_ptr<const codex::parse::Parsed> codex_parse(const std::filesystem::path& path) {
  auto stamp = stat(path);
  if (!stamp) return std::make_shared<const codex::parse::Parsed>(codex::parse::read(path));
  std::string key = paths::component_key(path);
  {
    std::lock_guard guard(CODEX_LOCK);
    if (auto it = CODEX.find(key); it != CODEX.end() && it->second.stamp == *stamp)
      return it->second.parsed;
  }
  auto parsed = std::make_shared<const codex::parse::Parsed>(codex::parse::read(path));
  std::lock_guard guard(CODEX_LOCK);
  CODEX[key] = CodexRecord{*stamp, parsed};
  return parsed;
}

namespace {

// A log larger than a piece: its stamps as taken before the reading, and its ranges.
struct Large {
  Stamp stamp;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

// Opens a log once: one that the memo holds is left, one of at most a piece is parsed there and
// then, and a larger one is left for the ranges.
std::optional<Large> open_log(const std::filesystem::path& path, std::uint64_t piece) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fsutil::Fd guard(fd);
  struct ::stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const Stamp stamp = fsutil::FileStamp::from(st);
  std::string key = paths::component_key(path);
  {
    std::lock_guard guard_lock(CODEX_LOCK);
    if (auto it = CODEX.find(key); it != CODEX.end() && it->second.stamp == stamp) return std::nullopt;
  }
  if (stamp.size > piece) return Large{stamp, scan::ranges(stamp.size, piece)};
  auto parsed = std::make_shared<const codex::parse::Parsed>(
      codex::parse::read_fd(fd, [&](std::string_view first) { codex::replay::remember(path, stamp, first); }));
  std::lock_guard guard_lock(CODEX_LOCK);
  CODEX[key] = CodexRecord{stamp, parsed};
  return std::nullopt;
}

// A large log's ranges are folded in order as they come in: whoever brings the range the fold
// waits for folds it, and any later ones that came in meanwhile, so that the fold runs beside
// the reading and a range's records are let go of soon after they were read.
struct Folding {
  std::mutex lock;
  std::vector<std::optional<std::vector<codex::parse::Record>>> arrived;  // by range, until folded
  std::size_t next = 0;                                                   // the first range not folded yet
  bool folding = false;       // a worker is folding: others leave their range to it
  bool whole = true;          // every range could be read
  codex::parse::State state;  // touched only by the worker that is folding
};

struct Piece {
  std::size_t log;
  std::size_t index;  // of the range within the log
  std::uint64_t begin, end;
};

// Every range of every large log, in log order, with a fold for each large log.
std::vector<Piece> plan_pieces(const std::vector<std::optional<Large>>& large,
                               std::vector<std::unique_ptr<Folding>>& folds) {
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < large.size(); ++i) {
    if (!large[i]) continue;
    folds[i] = std::make_unique<Folding>();
    folds[i]->arrived.resize(large[i]->ranges.size());
    for (std::size_t k = 0; k < large[i]->ranges.size(); ++k)
      pieces.push_back(Piece{i, k, large[i]->ranges[k].first, large[i]->ranges[k].second});
  }
  return pieces;
}

// Hands a range's records (none when it could not be read) to its log's fold; true when this
// worker is to fold, no other one folding.
bool arrive(Folding& f, std::size_t index, std::optional<std::vector<codex::parse::Record>> records) {
  std::lock_guard guard(f.lock);
  if (!records) f.whole = false;
  f.arrived[index] = records ? std::move(*records) : std::vector<codex::parse::Record>{};
  if (f.folding) return false;
  f.folding = true;
  return true;
}

// Folds the ranges that have come in, in order; true when every range is folded and this worker
// finishes the log.
bool fold_arrived(Folding& f) {
  for (;;) {
    std::vector<codex::parse::Record> batch;
    bool whole;  // read under the lock: a range that fails to open clears it on another worker
    {
      std::lock_guard guard(f.lock);
      if (f.next == f.arrived.size() || !f.arrived[f.next]) {
        f.folding = false;
        return f.next == f.arrived.size() && f.whole;
      }
      batch = std::move(*f.arrived[f.next]);
      f.arrived[f.next].reset();
      ++f.next;
      whole = f.whole;
    }
    if (whole)
      for (codex::parse::Record& r : batch) f.state.apply(std::move(r));
  }
}

// Reads one range of a large log and folds what has come in; the worker that folds the last
// range puts the log's parse in the memo.
void read_piece(const std::filesystem::path& path, const Large& large, Folding& f, const Piece& p) {
  std::optional<std::vector<codex::parse::Record>> records;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fsutil::Fd guard(fd);
    records = codex::parse::read_records(
        fd, p.begin, p.end, [&](std::string_view first) { codex::replay::remember(path, large.stamp, first); });
  }
  if (!arrive(f, p.index, std::move(records))) return;
  if (!fold_arrived(f)) return;
  auto parsed = std::make_shared<const codex::parse::Parsed>(std::move(f.state).finish());
  std::lock_guard guard(CODEX_LOCK);
  CODEX[paths::component_key(path)] = CodexRecord{large.stamp, std::move(parsed)};
}

}  // namespace

void codex_read_all(const std::vector<std::filesystem::path>& paths, std::uint64_t piece) {
  // First every log is opened once; then every range of every large log is one item of one
  // parallel map, in log order.
  std::vector<std::size_t> indices(paths.size());
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  if (indices.empty()) return;
  std::vector<std::optional<Large>> large =
      work::par_map(indices, [&](std::size_t i) { return open_log(paths[i], piece); });
  std::vector<std::unique_ptr<Folding>> folds(paths.size());
  std::vector<Piece> pieces = plan_pieces(large, folds);
  if (pieces.empty()) return;
  // The ranges are shared by two threads per processor. Some schedulers (virtual machines that
  // pack their processors) leave two of the map's threads taking turns on one processor through
  // the whole read while another processor stays idle, and never move either: with one thread
  // per processor, that processor is lost to the read. With two per processor every processor
  // has one of them however they are placed; elsewhere they only take turns, each range still
  // read and folded once.
  work::par_map(
      pieces,
      [&](const Piece& p) {
        read_piece(paths[p.log], *large[p.log], *folds[p.log], p);
        return 0;
      },
      2 * work::online_processors());
}

void evict_codex(const std::vector<std::filesystem::path>& keep) {
  keep_only(CODEX_LOCK, CODEX, keep);
}

std::size_t claude_size() {
  std::lock_guard guard(CACHE_LOCK);
  return CACHE.size();
}

std::size_t codex_size() {
  std::lock_guard guard(CODEX_LOCK);
  return CODEX.size();
}

}  // namespace usage::memo
