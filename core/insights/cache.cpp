#include "insights/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "fsutil/fd.h"
#include "fsutil/read.h"
#include "insights/common.h"
#include "text.h"  // the shared UTF-8 helpers

namespace insights::cache {

namespace {

// Far above the shard of the longest history seen: a fold keeps a few numbers per message.
constexpr std::size_t MAX_SHARD = std::size_t{256} << 20;

std::optional<Stamp> of(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  std::int64_t ms;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), 1000, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1000000), &ms))
    return std::nullopt;
  return Stamp{ms, static_cast<std::uint64_t>(st.st_size)};
}

// A number for the calling thread, unique among the live threads of the process.
std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t n = next.fetch_add(1);
  return n;
}

}  // namespace

std::optional<Stamp> stamp(const std::filesystem::path& path) {
  std::optional<Stamp> main = of(path.c_str());
  if (!main) return std::nullopt;
  std::string wal = path.string() + "-wal";
  if (std::optional<Stamp> w = of(wal.c_str())) {
    main->mtime = std::max(main->mtime, w->mtime);
    std::uint64_t sum;
    main->size = __builtin_add_overflow(main->size, w->size, &sum) ? UINT64_MAX : sum;
  }
  return main;
}

std::string path_text(const std::filesystem::path& path) { return ::text::lossy_utf8(path.native()); }

std::string shard_name(std::string_view text) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx.json", static_cast<unsigned long long>(hash(text)));
  return buf;
}

Store::Store(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::error_code ec;
  // Created with 0700 from the outset so that the shards' names are never readable by others.
  std::filesystem::path p;
  for (const auto& part : dir_) {
    p /= part;
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

std::optional<std::string> Store::read(std::string_view text) const {
  // The shards are this system's own files: a link in their place is not followed.
  auto bytes = fsutil::read_regular(dir_ / shard_name(text), MAX_SHARD, fsutil::Links::refuse);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void Store::write(std::string_view text, const std::string& shard) const {
  std::string name = shard_name(text);
  std::filesystem::path target = dir_ / name;
  std::string tmp_name = name.substr(0, name.size() - 4) + std::to_string(::getpid()) + ".ThreadId(" +
                         std::to_string(thread_number()) + ").tmp";
  std::filesystem::path tmp = dir_ / tmp_name;
  ::unlink(tmp.c_str());
  fsutil::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return;
  const char* p = shard.data();
  std::size_t left = shard.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace insights::cache
