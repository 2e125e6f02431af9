#include "insights/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "binio.h"
#include "fsutil/fd.h"
#include "fsutil/read.h"
#include "insights/common.h"
#include "insights/json.h"
#include "text.h"  // the shared UTF-8 helpers
#include "usage/par_map.h"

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
    std::uint64_t sum;
    main->size = __builtin_add_overflow(main->size, w->size, &sum) ? UINT64_MAX : sum;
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
  std::filesystem::path p;
  for (const auto& part : dir_) {
    p /= part;
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
    read_.count_down();
      return;
    }
  }
  reader_ = usage::beside([this] {
    try {
      read_index();
    } catch (...) {
      // Memory ran out: the index counts as empty, as any index that does not read.
      index_ = Index{};
    }
    read_.count_down();
  });
}

void Store::read_index() {
  auto bytes = fsutil::read_regular(dir_ / INDEX_NAME, MAX_SHARD, fsutil::Links::refuse);
  if (!bytes) return;
  index_bytes_ = std::move(*bytes);
  // The paths stay in the bytes read: the index keys point into them.
  std::optional<std::string_view> body = binio::unframed(index_bytes_, INDEX_MARK, INDEX_VERSION);
  if (!body) return;
  binio::In in(*body);
  Index read;
  const std::size_t count = in.count(4 + 8 + 8 + 1 + 5 + 9 + 9);  // the least a record takes
  read.records.reserve(count);
  for (std::size_t i = 0; i < count && in.ok(); ++i) {
    std::string_view path = in.text();
    Known k;
    k.stamp.mtime = in.i64();
    k.stamp.size = in.u64();
    const std::uint8_t parts = in.u8();
    k.summary.recorded = in.opt_text();
    k.summary.latest = in.opt_i64();
    k.summary.earliest = in.opt_i64();
    k.summary.knows_recorded = (parts & RECORDED) != 0;
    k.summary.knows_latest = (parts & LATEST) != 0;
    k.summary.knows_earliest = (parts & EARLIEST) != 0;
    if (parts > (RECORDED | LATEST | EARLIEST)) in.fail();
    read.records.emplace_back(path, std::move(k));
  }
  // An index that does not read whole is not read: it is rebuilt as sources are folded again.
  if (in.done() && read.place()) index_ = std::move(read);
}

namespace {

std::uint64_t text_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

const Store::Known* Store::Index::find(std::string_view text) const {
  if (cells.empty()) return nullptr;
  const std::uint64_t h = text_hash(text), tag = h >> 32 << 32;
  const std::size_t mask = cells.size() - 1;
  for (std::size_t at = h & mask; cells[at] != 0; at = (at + 1) & mask)
    if ((cells[at] >> 32 << 32) == tag) {
      const auto& [key, known] = records[static_cast<std::uint32_t>(cells[at]) - 1];
      if (key == text) return &known;
    }
  return nullptr;
}

bool Store::Index::place() {
  std::size_t size = 64;
  while (size < 2 * records.size()) size <<= 1;
  cells.assign(size, 0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::uint64_t h = text_hash(records[i].first), tag = h >> 32 << 32;
    std::size_t at = h & (size - 1);
    for (; cells[at] != 0; at = (at + 1) & (size - 1))
      if ((cells[at] >> 32 << 32) == tag && records[static_cast<std::uint32_t>(cells[at]) - 1].first == records[i].first)
        return false;
    cells[at] = tag | (i + 1);
  }
  return true;
}

Store::Known& Store::Index::add(std::string_view text, Known known) {
  records.emplace_back(text, std::move(known));
  if (cells.size() < 2 * records.size()) {
    place();  // at half full, twice the size
  } else {
    const std::uint64_t h = text_hash(text);
    const std::size_t mask = cells.size() - 1;
    std::size_t at = h & mask;
    while (cells[at] != 0) at = (at + 1) & mask;
    cells[at] = (h >> 32 << 32) | records.size();
  }
  return records.back().second;
}

const Summary* Store::known(std::string_view text, const Stamp& st) const {
  const Known* found = index_.find(text);
  if (found == nullptr || !(found->stamp == st)) return nullptr;
  return &found->summary;
}

Summary Store::summary(std::string_view text, const Stamp& st) const {
  read_.wait();
  std::shared_lock lock(mu_);
  const Summary* s = known(text, st);
  return s ? *s : Summary{};
}

Store::Known& Store::known_at(std::string_view text, const Stamp& st) {
  Known* found = index_.find(text);
  Known& k = found != nullptr ? *found : index_.add(owned_keys_.emplace_back(text), Known{st, {}});
  if (!(k.stamp == st)) k = Known{st, {}};
  return k;
}

void Store::note_recorded(std::string_view text, const Stamp& st, std::optional<std::string> recorded) {
  read_.wait();
  {
    // A warm report notes what the index already holds: that needs no more than a reader's lock.
    std::shared_lock lock(mu_);
    const Summary* s = known(text, st);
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
    const Summary* s = known(text, st);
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
    const Summary* s = known(text, st);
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
    std::vector<const std::pair<std::string_view, Known>*> whole;
    whole.reserve(index_.records.size());
    for (const auto& e : index_.records) whole.push_back(&e);
    std::sort(whole.begin(), whole.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::string body;
    binio::Out o(body);
    o.u32(static_cast<std::uint32_t>(whole.size()));
    for (const auto* e : whole) {
      const Summary& s = e->second.summary;
      o.text(e->first);
      o.i64(e->second.stamp.mtime);
      o.u64(e->second.stamp.size);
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
  const char* p = bytes.data();
  std::size_t left = bytes.size();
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
