#include "core/insights/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/binio.h"
#include "core/saturating.h"
#include "core/fsutil/dirs.h"
#include "core/fsutil/fd.h"
#include "core/fsutil/read.h"
#include "core/fsutil/stamp.h"
#include "core/insights/common.h"
#include "core/insights/json.h"
#include "core/text.h"  // the shared UTF-8 helpers
#include "core/work/par_map.h"

namespace insights::cache {

namespace {

// Far above the shard of the longest history seen: a fold keeps a few numbers per message.
constexpr std::size_t MAX_SHARD = std::size_t{256} << 20;

std::optional<std::int64_t> milliseconds(const struct ::timespec& t) {
  if (t.tv_sec < 0) return std::nullopt;
  std::int64_t ms;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(t.tv_sec), 1000, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::int64_t>(t.tv_nsec / 1000000), &ms))
    return std::nullopt;
  return ms;
}

std::optional<Stamp> of(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return std::nullopt;
  std::optional<std::int64_t> modified = milliseconds(st.st_mtim);
  if (!modified) return std::nullopt;
  return Stamp{*modified, static_cast<std::uint64_t>(st.st_size), fsutil::nanoseconds(st.st_ctim),
               static_cast<std::uint64_t>(st.st_ino)};
}

// The parts of a summary an index record holds.
constexpr std::uint8_t RECORDED = 1, LATEST = 2, EARLIEST = 4;

// A number for the calling thread, unique among the live threads of the process.
std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local std::uint64_t n = next.fetch_add(1);
  return n;
}

}  // namespace

std::optional<Stamp> stamp(const std::filesystem::path& path, std::int64_t* own) {
  std::optional<Stamp> main = of(path.c_str());
  if (!main) return std::nullopt;
  if (own) *own = main->mtime;
  if (path.native().ends_with(".jsonl")) return main;
  std::string wal = path.string() + "-wal";
  if (std::optional<Stamp> w = of(wal.c_str())) {
    main->mtime = std::max(main->mtime, w->mtime);
    main->changed = std::max(main->changed, w->changed);
    main->size = saturating::plus(main->size, w->size);
  }
  return main;
}

std::string path_text(const std::filesystem::path& path) { return ::text::lossy_utf8(path.native()); }

std::string shard_name(std::string_view text, std::string_view kind) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash(text)));
  std::string name = buf;
  name += kind;
  name += ".json";
  return name;
}

Store::Store(std::filesystem::path dir) : dir_(std::move(dir)) {
  // Created with 0700 from the outset so that the shards' names are never readable by others.
  if (!fsutil::create_private_dirs(dir_)) {
    read_.count_down();
    return;
  }
  reader_ = work::beside([this] {
    try {
      read_index();
    } catch (...) {
      // Memory ran out: the index counts as empty, as any index that does not read.
      records_ = {};
      cells_.clear();
    }
    read_.count_down();
  });
}

namespace {

std::uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

// One record of the index file as it lies in the file's bytes.
struct Record {
  std::string_view path;
  Stamp stamp;
  std::uint8_t parts = 0;
  std::optional<std::string_view> recorded;
  std::optional<std::int64_t> latest, earliest;
};

// The record at the reader; false when the bytes do not hold one.
bool read_record(binio::In& in, Record& r) {
  r.path = in.text();
  r.stamp.mtime = in.i64();
  r.stamp.size = in.u64();
  r.stamp.changed = in.i64();
  r.stamp.inode = in.u64();
  r.parts = in.u8();
  r.recorded = in.opt_view();
  r.latest = in.opt_i64();
  r.earliest = in.opt_i64();
  return in.ok() && r.parts <= (RECORDED | LATEST | EARLIEST);
}

// What a record tells (`Store::Known`, which is the store's own).
template <class Known>
Known known_of(const Record& r) {
  Known k;
  k.stamp = r.stamp;
  if (r.recorded) k.summary.recorded = std::string(*r.recorded);
  k.summary.latest = r.latest;
  k.summary.earliest = r.earliest;
  k.summary.knows_recorded = (r.parts & RECORDED) != 0;
  k.summary.knows_latest = (r.parts & LATEST) != 0;
  k.summary.knows_earliest = (r.parts & EARLIEST) != 0;
  return k;
}

}  // namespace

void Store::read_index() {
  auto bytes = fsutil::read_regular(dir_ / INDEX_NAME, MAX_SHARD, fsutil::Links::refuse);
  if (!bytes) return;
  index_bytes_ = std::move(*bytes);
  // The paths stay in the bytes read: the index keys point into them.
  std::optional<std::string_view> body = binio::unframed(index_bytes_, INDEX_MARK, INDEX_VERSION);
  if (!body) return;
  binio::In in(*body);
  const std::size_t count = in.count(4 + 8 + 8 + 8 + 8 + 1 + 5 + 9 + 9);  // the least a record takes
  const char* const first = in.position();
  std::size_t size = 64;
  while (size < 2 * count) size <<= 1;
  std::vector<std::uint64_t> cells(size, 0);
  // Every record is checked here, so that one that does not read rebuilds the whole index, and
  // placed by its offset; its fields are decoded only when it is looked up.
  for (std::size_t i = 0; i < count && in.ok(); ++i) {
    const std::size_t offset = static_cast<std::size_t>(in.position() - first);
    Record r;
    if (!read_record(in, r) || offset >= UINT32_MAX) {
      in.fail();
      break;
    }
    const std::string_view path = r.path;
    const std::uint64_t h = text_hash(path), tag = h >> 32 << 32;
    std::size_t at = h & (size - 1);
    for (; cells[at] != 0; at = (at + 1) & (size - 1)) {
      if ((cells[at] >> 32 << 32) != tag) continue;
      const char* earlier = first + (static_cast<std::uint32_t>(cells[at]) - 1);
      binio::In other(std::string_view(earlier, static_cast<std::size_t>(in.position() - earlier)));
      if (other.text() == path) in.fail();  // one path twice
    }
    cells[at] = tag | (offset + 1);
  }
  // An index that does not read whole is not read: it is rebuilt as sources are folded again.
  if (!in.done()) return;
  records_ = std::string_view(first, static_cast<std::size_t>(in.position() - first));
  cells_ = std::move(cells);
}

std::optional<Store::Known> Store::file_record(std::string_view text, std::string_view* key) const {
  if (cells_.empty()) return std::nullopt;
  const std::uint64_t h = text_hash(text), tag = h >> 32 << 32;
  const std::size_t mask = cells_.size() - 1;
  for (std::size_t at = h & mask; cells_[at] != 0; at = (at + 1) & mask) {
    if ((cells_[at] >> 32 << 32) != tag) continue;
    binio::In in(records_.substr(static_cast<std::uint32_t>(cells_[at]) - 1));
    Record r;
    if (read_record(in, r) && r.path == text) {
      if (key) *key = r.path;
      return known_of<Known>(r);
    }
  }
  return std::nullopt;
}

std::optional<Store::Known> Store::find(std::string_view text) const {
  if (!noted_.empty())
    if (auto noted = noted_.find(text); noted != noted_.end()) return noted->second;
  return file_record(text);
}

std::optional<Summary> Store::known(std::string_view text, const Stamp& st) const {
  std::optional<Known> found = find(text);
  if (!found || !(found->stamp == st)) return std::nullopt;
  return std::move(found->summary);
}

Summary Store::summary(std::string_view text, const Stamp& st) const {
  read_.wait();
  std::shared_lock lock(mu_);
  return known(text, st).value_or(Summary{});
}

Store::Known& Store::known_at(std::string_view text, const Stamp& st) {
  auto noted = noted_.find(text);
  if (noted == noted_.end()) {
    std::string_view key;
    std::optional<Known> held = file_record(text, &key);
    // A text the file holds keeps its key there; another gets a copy of its own.
    if (!held) key = owned_keys_.emplace_back(text);
    noted = noted_.emplace(key, held ? std::move(*held) : Known{st, {}}).first;
  }
  Known& k = noted->second;
  if (!(k.stamp == st)) k = Known{st, {}};
  return k;
}

void Store::note_recorded(std::string_view text, const Stamp& st, std::optional<std::string> recorded) {
  read_.wait();
  {
    // A warm report notes what the index already holds: that needs no more than a reader's lock.
    std::shared_lock lock(mu_);
    const std::optional<Summary> s = known(text, st);
    if (s && s->knows_recorded && s->recorded == recorded) return;
  }
  std::unique_lock lock(mu_);
  Known& k = known_at(text, st);
  if (k.summary.knows_recorded && k.summary.recorded == recorded) return;
  k.summary.knows_recorded = true;
  k.summary.recorded = std::move(recorded);
  changed_ = true;
}

void Store::note_instant(std::string_view text, const Stamp& st, bool Summary::*knows,
                         std::optional<std::int64_t> Summary::*field, std::optional<std::int64_t> value) {
  read_.wait();
  auto holds = [&](const Summary& s) { return s.*knows && s.*field == value; };
  {
    std::shared_lock lock(mu_);
    const std::optional<Summary> s = known(text, st);
    if (s && holds(*s)) return;
  }
  std::unique_lock lock(mu_);
  Summary& s = known_at(text, st).summary;
  if (holds(s)) return;
  s.*knows = true;
  s.*field = value;
  changed_ = true;
}

void Store::note_latest(std::string_view text, const Stamp& st, std::optional<std::int64_t> latest) {
  note_instant(text, st, &Summary::knows_latest, &Summary::latest, latest);
}

void Store::note_earliest(std::string_view text, const Stamp& st, std::optional<std::int64_t> earliest) {
  note_instant(text, st, &Summary::knows_earliest, &Summary::earliest, earliest);
}

void Store::note_fold(std::string_view text, const Stamp& st, std::optional<std::int64_t> latest,
                      std::optional<std::int64_t> earliest,
                      const std::function<std::optional<std::string>()>& recorded) {
  read_.wait();
  {
    std::shared_lock lock(mu_);
    const std::optional<Summary> s = known(text, st);
    if (s && s->knows_latest && s->latest == latest && s->knows_earliest && s->earliest == earliest &&
        s->knows_recorded)
      return;
  }
  note_latest(text, st, latest);
  note_earliest(text, st, earliest);
  if (!summary(text, st).knows_recorded) note_recorded(text, st, recorded());
}

usage::paths::Probe Store::probe(const usage::paths::Transcript& t, std::optional<Stamp>* taken) {
  std::int64_t modified = 0;
  std::optional<Stamp> st = stamp(t.path, &modified);
  if (taken) *taken = st;
  if (!st) return usage::paths::probe_file(t);
  std::string text = path_text(t.path);
  Summary known = summary(text, *st);
  if (!known.knows_recorded) {
    known.recorded = usage::paths::recorded_session_id(t.path);
    note_recorded(text, *st, known.recorded);
  }
  std::int64_t latest = modified;
  if (known.knows_latest) latest = std::min(latest, known.latest.value_or(INT64_MIN));
  std::optional<std::int64_t> earliest;
  if (known.knows_earliest) earliest = known.earliest.value_or(INT64_MAX);
  return {latest, std::move(known.recorded), earliest};
}

void Store::save_index() {
  read_.wait();
  std::string out;
  {
    std::unique_lock lock(mu_);
    if (!changed_) return;
    // Sorted, so that one set of summaries always gives the same file.
    std::vector<std::pair<std::string_view, Known>> whole(noted_.begin(), noted_.end());
    for (std::uint64_t cell : cells_) {
      if (cell == 0) continue;
      binio::In in(records_.substr(static_cast<std::uint32_t>(cell) - 1));
      Record r;
      if (read_record(in, r) && !noted_.contains(r.path)) whole.emplace_back(r.path, known_of<Known>(r));
    }
    std::sort(whole.begin(), whole.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string body;
    binio::Out o(body);
    o.u32(static_cast<std::uint32_t>(whole.size()));
    for (const auto& [path, known] : whole) {
      const Summary& s = known.summary;
      o.text(path);
      o.i64(known.stamp.mtime);
      o.u64(known.stamp.size);
      o.i64(known.stamp.changed);
      o.u64(known.stamp.inode);
      o.u8((s.knows_recorded ? RECORDED : 0) | (s.knows_latest ? LATEST : 0) | (s.knows_earliest ? EARLIEST : 0));
      o.opt(s.recorded);
      o.opt(s.latest);
      o.opt(s.earliest);
    }
    out = binio::framed(INDEX_MARK, INDEX_VERSION, body);
    changed_ = false;
  }
  write_file(INDEX_NAME, out);
  // The text index of earlier versions is read no more.
  ::unlink((dir_ / "index.json").c_str());
}

std::optional<std::string> Store::read(std::string_view text, std::string_view kind) const {
  // The shards are this system's own files: a link in their place is not followed.
  auto bytes = fsutil::read_regular(dir_ / shard_name(text, kind), MAX_SHARD, fsutil::Links::refuse);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

void Store::write(std::string_view text, const std::string& shard, std::string_view kind) const {
  write_file(shard_name(text, kind), shard);
}

void Store::write_file(const std::string& name, const std::string& bytes) const {
  std::filesystem::path target = dir_ / name;
  // "<name up to its last dot><pid>.ThreadId(<n>).tmp": "index.bin" writes "index.<pid>...".
  std::string tmp_name = name.substr(0, name.rfind('.') + 1) + std::to_string(::getpid()) + ".ThreadId(" +
                         std::to_string(thread_number()) + ").tmp";
  std::filesystem::path tmp = dir_ / tmp_name;
  ::unlink(tmp.c_str());
  fsutil::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return;
  bool ok = fsutil::write_all(fd.get(), bytes).has_value();
  if (::close(fd.release()) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace insights::cache
