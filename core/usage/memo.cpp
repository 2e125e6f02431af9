#include "usage/memo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "fsutil/fd.h"
#include "fsutil/stamp.h"
#include "usage/codex/parse.h"
#include "usage/codex/replay.h"
#include "usage/paths.h"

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

std::optional<Stamp> stat(const std::filesystem::path& path) {
  struct ::stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_size)};
}

Entries read_with(const paths::Transcript& transcript, const entry::ReadContext& context) {
  return std::make_shared<const entry::Entries>(entry::read_file(transcript, context));
}

Entries read_file(const paths::Transcript& transcript, const entry::ReadContext& context) {
  auto stamp = stat(transcript.path);
  const std::string& zone = context.zone.name();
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

void codex_read_once(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fsutil::Fd guard(fd);
  struct ::stat st;
  if (::fstat(fd, &st) != 0) return;
  Stamp stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<std::uint64_t>(st.st_size)};
  std::string key = paths::component_key(path);
  {
    std::lock_guard guard_lock(CODEX_LOCK);
    if (auto it = CODEX.find(key); it != CODEX.end() && it->second.stamp == stamp) return;
  }
  const fsutil::FileStamp file_stamp = fsutil::FileStamp::from(st);
  auto parsed = std::make_shared<const codex::parse::Parsed>(codex::parse::read_fd(
      fd, [&](std::string_view first) { codex::replay::remember(path, file_stamp, first); }));
  std::lock_guard guard_lock(CODEX_LOCK);
  CODEX[key] = CodexRecord{stamp, parsed};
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
