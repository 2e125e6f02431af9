#include "core/usage/codex/codex.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory_resource>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <sys/mman.h>

#include "core/fsutil/read.h"
#include "core/paths.h"
#include "core/usage/arena.h"
#include "core/usage/codex/parse.h"
#include "core/usage/codex/replay.h"
#include "core/usage/entry.h"
#include "core/usage/memo.h"
#include "core/work/par_map.h"
#include "core/usage/paths.h"
#include "core/usage/pricing.h"
#include "core/usage/same_text.h"
#include "core/text.h"

namespace usage::codex {
namespace fs = std::filesystem;

namespace {

// The path below the root, or none when it does not begin with the root.
std::optional<fs::path> below(const File& file) {
  auto f = file.path.begin(), r = file.root.begin();
  for (; r != file.root.end(); ++r, ++f) {
    if (r->empty()) continue;
    if (f == file.path.end() || *f != *r) return std::nullopt;
  }
  fs::path rest;
  for (; f != file.path.end(); ++f) rest /= *f;
  return rest;
}

// The text of the path below the root when the path's text is the root's, a separator and a
// rest without empty components, as a walk of the root builds it: then that rest names the
// components `below` gives, and no path need be built.
std::optional<std::string_view> plain_rest(const File& file) {
  std::string_view whole = file.path.native(), base = file.root.native();
  if (base.empty() || !whole.starts_with(base)) return std::nullopt;
  std::string_view rest = whole.substr(base.size());
  if (!base.ends_with('/')) {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() == '/' || rest.back() == '/' || rest.find("//") != std::string_view::npos)
    return std::nullopt;
  return rest;
}

bool all_digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first YYYY/MM/DD run of valid UTF-8 components that reads as a day.
std::optional<Day> date_of(const std::vector<std::string_view>& parts) {
  for (std::size_t i = 0; i + 3 <= parts.size(); ++i) {
    if (!all_digits(parts[i], 4) || !all_digits(parts[i + 1], 2) || !all_digits(parts[i + 2], 2))
      continue;
    std::string text;
    text.append(parts[i]).append(parts[i + 1]).append(parts[i + 2]);
    if (auto d = parse_day(text)) return *d;
  }
  return std::nullopt;
}

// The text of the path below the root (its components joined by separators), or none when the
// path does not begin with the root: the path's own text when the walk built it (`plain_rest`),
// else the text of `below`, which `held` keeps.
std::optional<std::string_view> below_text(const File& file, std::string& held) {
  if (std::optional<std::string_view> rest = plain_rest(file)) return rest;
  std::optional<fs::path> rel = below(file);
  if (!rel) return std::nullopt;
  held = rel->native();
  return held;
}

std::optional<Day> folder_date(const File& file) {
  std::string held;
  std::optional<std::string_view> rest = below_text(file, held);
  if (!rest) return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= rest->size();) {
    std::size_t end = std::min(rest->find('/', at), rest->size());
    std::string_view c = rest->substr(at, end - at);
    if (!c.empty() && text::valid_utf8(c)) parts.push_back(c);
    at = end + 1;
  }
  return date_of(parts);
}

// Orders the texts of paths as their components order: by the first component that differs,
// where a component that is a prefix of the other's comes first. For texts made of one root's
// text and rest without empty components (as a walk builds them), this is the order of the
// paths themselves, without splitting either into components.
bool before_by_components(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size();
  if (a[i] == '/') return true;
  if (b[i] == '/') return false;
  return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
}

// The hash of an event's (instant, model, counters), with the model's text hashed already.
std::size_t event_hash(std::size_t model_hash, const parse::Event& e) {
  std::uint64_t h = model_hash;
  for (std::uint64_t v : {static_cast<std::uint64_t>(e.timestamp_ms), e.usage.input, e.usage.cached,
                          e.usage.creation, e.usage.output, e.usage.reasoning, e.usage.total}) {
    h = (h ^ v) * 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
  }
  return static_cast<std::size_t>(h);
}

// Standard before Fast before unknown.
int tier_rank(const std::optional<parse::Tier>& t) {
  if (!t) return 2;
  return *t == parse::Tier::Standard ? 0 : 1;
}

}  // namespace

std::vector<fs::path> homes() {
  const char* env = std::getenv("CODEX_HOME");
  if (env == nullptr || !text::valid_utf8(env)) return {::paths::home() / ".codex"};
  return ::paths::comma_list(env);
}

std::vector<File> files(const std::vector<fs::path>& homes, listing::Cache* listings) {
  std::vector<File> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& home : homes) {
    std::vector<fs::path> roots;
    for (const char* name : {"sessions", "archived_sessions"}) {
      std::error_code ec;
      if (fs::is_directory(home / name, ec)) roots.push_back(home / name);
    }
    if (roots.empty()) roots.push_back(home);
    const std::string home_key = paths::component_key(home);
    for (const auto& root : roots) {
      std::vector<fs::path> found;
      paths::collect_jsonl(root, found, listings);
      // The walk built every path from the root's text, so their texts sort as the paths do.
      std::sort(found.begin(), found.end(),
                [](const fs::path& a, const fs::path& b) { return before_by_components(a.native(), b.native()); });
      for (auto& p : found) {
        File file{std::move(p), root};
        std::string held;
        std::optional<std::string_view> rest = below_text(file, held);
        std::string rel_key = paths::text_component_key(rest ? *rest : std::string_view(file.path.native()));
        if (!seen.emplace(home_key, std::move(rel_key)).second) continue;
        out.push_back(std::move(file));
      }
    }
  }
  return out;
}

std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const std::string>> ids(
    const File& file, const std::optional<std::string>& cwd) {
  fs::path rel = below(file).value_or(file.path);
  // The extension of the last component goes; a name whose only dot leads keeps it.
  std::string name = rel.filename().native();
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) rel.replace_filename(name.substr(0, dot));
  std::string session;
  for (const auto& c : rel) {
    const std::string& s = c.native();
    if (s.empty() || !text::valid_utf8(s)) continue;
    if (!session.empty() && session.back() != '/') session += '/';
    session += s;
  }
  std::string project;
  if (cwd) {
    project = *cwd;
  } else if (auto slash = session.rfind('/'); slash != std::string::npos) {
    project = session.substr(0, slash);
  }
  return {std::make_shared<const std::string>(std::move(session)),
          std::make_shared<const std::string>(std::move(project))};
}

namespace {

// What selecting logs by their folder dates needs of the bounds, worked out once for all logs.
class Overlap {
 public:
  explicit Overlap(const Bounds& bounds) : since_(bounds.since) {
    if (bounds.until) {
      std::int64_t next = days_from_civil(*bounds.until) + 1;
      std::int64_t end = bounds.tz.to_unix(next * 86400);
      std::int64_t end_days = end >= 0 ? end / 86400 : -((-end + 86399) / 86400);
      end_day_ = civil_from_days(end_days);
    }
    if (since_) since_ms_ = bounds.tz.to_unix(days_from_civil(*since_) * 86400) * 1000;
  }

  bool operator()(const File& file, const LatestFn& latest) const {
    return (*this)(file, [&] { return paths::modified_ms(file.path); }, latest);
  }
  // The same, the log's modification time given by `modified` when it is needed.
  template <class Modified>
  bool operator()(const File& file, const Modified& modified, const LatestFn& latest) const {
    auto date = folder_date(file);
    if (end_day_) {
      if (!date) return true;
      if (*date > *end_day_) return false;
    }
    if (since_ && date && *date < *since_) {
      std::optional<std::int64_t> m = modified();
      if (m && latest)
        if (std::optional<std::int64_t> l = latest(file.path)) m = std::min(*m, *l);
      if (m) return *m >= since_ms_;
      return true;
    }
    return true;
  }

 private:
  std::optional<Day> since_;
  std::int64_t since_ms_ = 0;
  std::optional<Day> end_day_;  // the last folder day that can hold usage before the until bound
};

}  // namespace

bool may_overlap(const File& file, const Bounds& bounds, const LatestFn& latest) {
  return Overlap(bounds)(file, latest);
}

bool may_overlap(const File& file, const Bounds& bounds, std::optional<std::int64_t> modified_ms,
                 const LatestFn& latest) {
  return Overlap(bounds)(file, [&] { return modified_ms; }, latest);
}

// The cap of Codex's config.toml, a settings file of a few lines.
constexpr std::size_t MAX_CONFIG = std::size_t{1} << 20;

bool config_fast(const std::vector<fs::path>& homes) {
  for (const auto& home : homes) {
    auto read = fsutil::read_regular(home / "config.toml", MAX_CONFIG);
    if (!read) continue;
    std::string text = std::move(*read);
    if (!text::valid_utf8(text)) continue;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      if (text::trim(std::string_view(line).substr(0, eq)) != "service_tier") continue;
      std::string value(text::trim(text::trim(std::string_view(line).substr(eq + 1)), "\"'"));
      if (value == "priority" || value == "fast") return true;
    }
  }
  return false;
}

namespace {

// Runs on the selected files before their metadata is read.
using BeforeMeta = std::function<void(const std::vector<File>&, const std::vector<std::size_t>&)>;

}  // namespace

// What pricing the kept events needs: the logs, their metadata and parses (which the events
// point into), and the events in the order they were first seen.
struct Events::Data {
  Bounds bounds;
  std::vector<File> all;
  std::vector<replay::Meta> metas;
  std::vector<std::shared_ptr<const parse::Parsed>> parsed;  // by position in `all`
  std::vector<std::vector<parse::Event>> replayed;            // children with their history cut
  struct Kept {
    std::size_t file;
    const parse::Event* event;
    std::optional<parse::Tier> tier;
  };
  // In huge pages, like the table that de-duplicates them: a large log gives tens of thousands.
  std::pmr::vector<Kept> events{arena::huge_pages()};
  // The (session, project) texts of each log with kept events, by position in `all`: items
  // share them, and rows made of the items refer to them.
  std::vector<std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const std::string>>> ids;
  bool fast_setting = false;
};

Events::Events(std::unique_ptr<Data> data) : data_(std::move(data)) {}
Events::Events(Events&&) noexcept = default;
Events& Events::operator=(Events&&) noexcept = default;
Events::~Events() = default;

namespace {

// The logs that may hold an event inside the bounds, by position in `all`. The logs of days
// before a since day are each looked at (one status call): on the workers.
std::vector<std::size_t> overlapping(const std::vector<File>& all, const Bounds& bounds, const LatestFn& latest) {
  std::vector<std::size_t> selected;
  const Overlap overlap(bounds);
  std::vector<std::size_t> positions(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) positions[i] = i;
  auto overlaps = work::par_map(positions, [&](std::size_t i) -> char { return overlap(all[i], latest) ? 1 : 0; });
  for (std::size_t i = 0; i < all.size(); ++i)
    if (overlaps[i]) selected.push_back(i);
  return selected;
}

// The metadata of the logs read so far, and the logs that carry each session id.
struct MetaIndex {
  std::vector<replay::Meta>& metas;
  std::vector<bool> read;
  std::unordered_map<std::string, std::vector<std::size_t>> by_id;
};

void read_metas(const std::vector<File>& all, MetaIndex& index, const std::vector<std::size_t>& positions) {
  auto got = work::par_map(positions, [&](std::size_t i) { return replay::meta(all[i].path); });
  for (std::size_t k = 0; k < positions.size(); ++k) {
    std::size_t i = positions[k];
    index.metas[i] = std::move(got[k]);
    index.read[i] = true;
    if (index.metas[i].id) index.by_id[*index.metas[i].id].push_back(i);
  }
}

std::optional<std::size_t> parent_file(const MetaIndex& index, std::size_t i) {
  if (!index.metas[i].parent) return std::nullopt;
  auto it = index.by_id.find(*index.metas[i].parent);
  if (it == index.by_id.end()) return std::nullopt;
  for (std::size_t p : it->second)
    if (p != i) return p;
  return std::nullopt;
}

std::vector<std::string> missing_parents(const MetaIndex& index, const std::vector<std::size_t>& selected) {
  std::vector<std::string> missing;
  for (std::size_t i : selected)
    if (index.metas[i].parent && !parent_file(index, i)) missing.push_back(*index.metas[i].parent);
  return missing;
}

// Reads the metadata of the selected logs into `metas` and gives the parent log of each
// selected child, by position in `all`. A parent not among them is looked for first in the
// logs whose name holds its id, then in all the others.
std::vector<std::optional<std::size_t>> find_parents(const std::vector<File>& all,
                                                     const std::vector<std::size_t>& selected,
                                                     std::vector<replay::Meta>& metas) {
  metas.resize(all.size());
  MetaIndex index{metas, std::vector<bool>(all.size(), false), {}};
  read_metas(all, index, selected);
  if (auto missing = missing_parents(index, selected); !missing.empty()) {
    std::vector<std::size_t> named;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (index.read[i]) continue;
      const std::string name = all[i].path.filename().native();
      if (!text::valid_utf8(name)) continue;
      for (const auto& id : missing)
        if (name.find(id) != std::string::npos) {
          named.push_back(i);
          break;
        }
    }
    read_metas(all, index, named);
    if (!missing_parents(index, selected).empty()) {
      std::vector<std::size_t> rest;
      for (std::size_t i = 0; i < all.size(); ++i)
        if (!index.read[i]) rest.push_back(i);
      read_metas(all, index, rest);
    }
  }
  std::vector<std::optional<std::size_t>> parents(all.size());
  for (std::size_t i : selected) parents[i] = parent_file(index, i);
  return parents;
}

// Parses the selected logs and their parents, each once, on the workers; by position in `all`.
std::vector<std::shared_ptr<const parse::Parsed>> parse_logs(const std::vector<File>& all,
                                                             const std::vector<std::size_t>& selected,
                                                             const std::vector<std::optional<std::size_t>>& parents,
                                                             const TotalFn& total_fn, const ParseFn& parse_fn) {
  std::vector<std::size_t> to_parse = selected;
  for (std::size_t i : selected)
    if (parents[i]) to_parse.push_back(*parents[i]);
  std::sort(to_parse.begin(), to_parse.end());
  to_parse.erase(std::unique(to_parse.begin(), to_parse.end()), to_parse.end());
  if (total_fn) total_fn(to_parse.size());
  auto parsed_list = work::par_map(to_parse, [&](std::size_t i) { return parse_fn(i, all[i].path); });
  std::vector<std::shared_ptr<const parse::Parsed>> parsed(all.size());
  for (std::size_t k = 0; k < to_parse.size(); ++k) parsed[to_parse[k]] = std::move(parsed_list[k]);
  return parsed;
}

// The events of log `i` as they count: a child's with the history it replays from its parent
// (up to the child's start) cut, kept in `data.replayed`.
const std::vector<parse::Event>* own_events(Events::Data& data, std::size_t i,
                                            const std::optional<std::size_t>& parent) {
  const parse::Parsed& own = *data.parsed[i];
  const replay::Meta& meta = data.metas[i];
  if (!meta.parent) return &own.events;
  std::vector<parse::Raw> parent_raws;
  if (parent) {
    for (const auto& e : data.parsed[*parent]->events) {
      if (meta.start_ms && e.timestamp_ms > *meta.start_ms) break;
      parent_raws.push_back(e.usage);
    }
  }
  return &data.replayed.emplace_back(replay::apply(own.events, parent_raws, own.burst_start));
}

// The memory of the de-duplication: its table and the list of kept events, both mostly in fresh
// huge pages, every one of which costs a fault in which the system clears 2 MiB. The pages are
// faulted in on the workers, a huge page a job, side by side, before the lists are used: the
// table's cells are cleared there, the list's pages only made present (nothing is written).
struct DedupMemory {
  DedupMemory(std::size_t cells, std::pmr::vector<Events::Data::Kept>& events, std::size_t event_count) : size(cells) {
    seen = static_cast<std::uint64_t*>(arena::huge_pages()->allocate(bytes(), alignof(std::uint64_t)));
    events.reserve(event_count);
    struct Slice {
      std::byte* start;
      std::size_t bytes;
      bool clear;
    };
    std::vector<Slice> slices;
    auto split = [&](std::byte* start, std::size_t bytes, bool clear) {
      while (bytes > 0) {
        // Up to the next huge-page boundary, so that a job faults one page.
        const std::size_t into = reinterpret_cast<std::uintptr_t>(start) % arena::HUGE_PAGE;
        const std::size_t take = std::min(bytes, arena::HUGE_PAGE - into);
        slices.push_back(Slice{start, take, clear});
        start += take;
        bytes -= take;
      }
    };
    split(reinterpret_cast<std::byte*>(seen), bytes(), true);
    split(reinterpret_cast<std::byte*>(events.data()), events.capacity() * sizeof(Events::Data::Kept), false);
    work::par_map(slices, [](const Slice& slice) {
      if (slice.clear) {
        std::memset(slice.start, 0, slice.bytes);
      } else {
        // Only the page tables change; a system without the request faults the pages later.
        constexpr std::uintptr_t PAGE = 4096;
        const auto from = reinterpret_cast<std::uintptr_t>(slice.start) / PAGE * PAGE;
        const auto to = reinterpret_cast<std::uintptr_t>(slice.start) + slice.bytes;
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
      }
      return char{0};
    });
  }
  ~DedupMemory() { arena::huge_pages()->deallocate(seen, bytes(), alignof(std::uint64_t)); }
  DedupMemory(const DedupMemory&) = delete;
  DedupMemory& operator=(const DedupMemory&) = delete;
  std::size_t bytes() const { return size * sizeof(std::uint64_t); }

  std::size_t size;
  std::uint64_t* seen;
};

// Events of every selected log, replayed history dropped, each (instant, model, counters)
// once. Events are referred to where they lie: in the shared parses, or in `replayed` for
// children whose history was cut.
void keep_events(Events::Data& data, const std::vector<std::size_t>& selected,
                 const std::vector<std::optional<std::size_t>>& parents) {
  using Kept = Events::Data::Kept;
  std::pmr::vector<Kept>& events = data.events;
  data.replayed.reserve(selected.size());
  std::size_t total_events = 0;
  for (std::size_t i : selected) total_events += data.parsed[i]->events.size();
  // An open-addressing set of the kept events, at most half full: a cell holds the event's
  // position in `events` + 1 (0: empty) in its low half and the top of its hash in its high
  // half, so that a probe reads another event only when the hashes agree. The table is far
  // larger than the processor's caches: the cell of an event a few places ahead is fetched
  // while the current one is looked up.
  std::size_t cells = 16;
  while (cells < 2 * total_events) cells <<= 1;
  const DedupMemory memory(cells, events, total_events);
  std::uint64_t* const seen = memory.seen;
  const std::size_t mask = cells - 1;
  constexpr std::size_t AHEAD = 8;
  std::uint64_t hashes[AHEAD];
  for (std::size_t i : selected) {
    const std::vector<parse::Event>* list = own_events(data, i, parents[i]);
    const std::size_t n = list->size();
    std::string_view hashed_model;  // events come in runs of one model: its hash is kept
    std::size_t model_hash = 0;
    auto hash_of = [&](const parse::Event& e) {
      if (e.model != hashed_model || hashed_model.data() == nullptr) {
        hashed_model = e.model;
        model_hash = std::hash<std::string_view>{}(hashed_model);
      }
      std::uint64_t h = event_hash(model_hash, e);
      __builtin_prefetch(&seen[h & mask]);
      return h;
    };
    for (std::size_t k = 0; k < std::min(n, AHEAD); ++k) hashes[k] = hash_of((*list)[k]);
    for (std::size_t k = 0; k < n; ++k) {
      const parse::Event& e = (*list)[k];
      const std::uint64_t h = hashes[k % AHEAD];
      if (k + AHEAD < n) hashes[k % AHEAD] = hash_of((*list)[k + AHEAD]);
      const std::uint64_t tag = h >> 32 << 32;
      for (std::size_t at = h & mask;; at = (at + 1) & mask) {
        const std::uint64_t cell = seen[at];
        if (cell == 0) {
          events.push_back(Kept{i, &e, e.tier});
          seen[at] = tag | events.size();
          break;
        }
        if ((cell >> 32 << 32) != tag) continue;
        Kept& kept = events[static_cast<std::uint32_t>(cell) - 1];
        const parse::Event& x = *kept.event;
        if (x.timestamp_ms == e.timestamp_ms && x.usage == e.usage && x.model == e.model) {
          if (tier_rank(e.tier) < tier_rank(kept.tier)) kept.tier = e.tier;
          break;
        }
      }
    }
  }
}

// `select` over the logs `logs_of` found.
std::expected<Events, Error> select_from(std::vector<File> found, const std::vector<fs::path>& homes,
                                         const Options& options, const TotalFn& total_fn, const ParseFn& parse_fn,
                                         const BeforeMeta& before_meta, const LatestFn& latest = {}) {
  auto made = Bounds::make(options);
  if (!made) return std::unexpected(made.error());
  auto data = std::make_unique<Events::Data>(Events::Data{*made, std::move(found), {}, {}, {}, {}, {}, false});
  const std::vector<File>& all = data->all;
  std::vector<std::size_t> selected = overlapping(all, data->bounds, latest);
  if (before_meta) before_meta(all, selected);
  auto parents = find_parents(all, selected, data->metas);
  data->parsed = parse_logs(all, selected, parents, total_fn, parse_fn);
  keep_events(*data, selected, parents);

  // The ids of the logs with kept events, made on the workers: each takes a walk over its
  // path's components.
  std::vector<char> kept(all.size(), 0);
  std::vector<std::size_t> with_events;
  for (const auto& k : data->events)
    if (!kept[k.file]) {
      kept[k.file] = 1;
      with_events.push_back(k.file);
    }
  auto texts = work::par_map(with_events, [&](std::size_t i) { return ids(all[i], data->metas[i].cwd); });
  data->ids.resize(all.size());
  for (std::size_t k = 0; k < with_events.size(); ++k) data->ids[with_events[k]] = std::move(texts[k]);
  data->fast_setting = config_fast(homes);
  return Events(std::move(data));
}

std::expected<Events, Error> select(const std::vector<fs::path>& homes, const Options& options, const TotalFn& total_fn,
                                    const ParseFn& parse_fn, const BeforeMeta& before_meta,
                                    const LatestFn& latest = {}) {
  // The folders are walked first: the walk needs no zone, which may still be loading.
  return select_from(logs_of(homes, options), homes, options, total_fn, parse_fn, before_meta, latest);
}

}  // namespace

std::size_t Events::size() const { return data_->events.size(); }

void Events::each(const std::function<void(const report::Item&)>& sink) const {
  const Data& d = *data_;
  const pricing::PricingMap& prices = pricing::embedded();
  // Few distinct models: each is looked up and interned once, not once per item.
  struct Model {
    std::string_view name;  // interned
    std::optional<pricing::Pricing> price;
    std::optional<std::string_view> estimated;  // the unpriced text of a guessed model, interned
  };
  std::unordered_map<std::string_view, Model> models;
  DayKeyer keyer(d.bounds.tz);
  std::size_t file = SIZE_MAX;
  std::pair<const std::string_view, Model>* model_of = nullptr;
  // One item, refilled for every event: its texts change only where the log or model does.
  report::Item item;
  item.provider = "codex";
  for (const Data::Kept& k : d.events) {
    const parse::Event& e = *k.event;
    if (e.timestamp_ms < -377705023201000LL || e.timestamp_ms > 253402207200000LL) continue;
    item.day = keyer.day(e.timestamp_ms);
    if (!d.bounds.contains(item.day)) continue;
    // Items come in runs of one log and one model: the previous ones are tried first.
    if (model_of == nullptr || !same_text(model_of->first, e.model)) {
      auto model_it = models.find(e.model);
      if (model_it == models.end())
        model_it = models.emplace(e.model, Model{entry::intern(e.model), prices.find(e.model), std::nullopt}).first;
      model_of = &*model_it;
    }
    Model& model = model_of->second;
    const std::optional<pricing::Pricing>& entry = model.price;
    if (k.file != file) {
      file = k.file;
      item.session = d.ids[file].first;
      item.project = d.ids[file].second;
    }
    const parse::Raw& u = e.usage;
    std::uint64_t uncached = u.input - u.cached - u.creation;
    item.model = model.name;
    item.unpriced.reset();
    item.timestamp_ms = e.timestamp_ms;
    item.input = uncached;
    item.output = u.output;
    item.cache_creation = u.creation;
    item.cache_read = u.cached;
    item.total = u.total;
    if (entry) {
      bool over = entry->tier_size && u.input > *entry->tier_size;
      double in = over && entry->tier_input ? *entry->tier_input : entry->input;
      double cache_read = over && entry->tier_cache_read ? *entry->tier_cache_read : entry->cache_read;
      double cache_write =
          over && entry->tier_cache_write ? *entry->tier_cache_write : entry->cache_write;
      double out = over && entry->tier_output ? *entry->tier_output : entry->output;
      if (!entry->cache_read_listed) cache_read = in;
      double cost = ((static_cast<double>(uncached) * in + static_cast<double>(u.cached) * cache_read) +
                     static_cast<double>(u.creation) * cache_write) +
                    static_cast<double>(u.output) * out;
      bool fast = d.fast_setting ? k.tier != parse::Tier::Standard : k.tier == parse::Tier::Fast;
      if (fast) cost *= entry->fast;
      item.cost = cost;
      if (e.guessed) {
        if (!model.estimated) model.estimated = entry::intern("unknown model (estimated as " + e.model + ")");
        item.unpriced = model.estimated;
      }
    } else {
      item.cost = 0;
      item.unpriced = *item.model;
    }
    sink(item);
  }
}

std::vector<report::Item> Events::items() const {
  std::vector<report::Item> out;
  out.reserve(size());
  each([&](const report::Item& item) { out.push_back(item); });
  return out;
}

std::expected<std::vector<report::Item>, Error> items_with(const std::vector<fs::path>& homes,
                                                           const Options& options,
                                                           const TotalFn& total_fn,
                                                           const ParseFn& parse_fn,
                                                           const LatestFn& latest) {
  auto kept = select(homes, options, total_fn, parse_fn, nullptr, latest);
  if (!kept) return std::unexpected(kept.error());
  return kept->items();
}

std::expected<Events, Error> events(const std::vector<fs::path>& homes, const Options& options) {
  return events(homes, options, logs_of(homes, options));
}

std::vector<File> logs_of(const std::vector<fs::path>& homes, const Options& options) {
  return files(homes, options.since ? options.listings : nullptr);
}

std::expected<Events, Error> events(const std::vector<fs::path>& homes, const Options& options,
                                    std::vector<File> found) {
  std::mutex lock;
  std::vector<fs::path> read_paths;
  auto parse_fn = [&](std::size_t, const fs::path& path) {
    {
      std::lock_guard guard(lock);
      read_paths.push_back(path);
    }
    return memo::codex_parse(path);
  };
  // Every selected log is parsed anyway: parse it first, taking its metadata from the same
  // read, so that each log is opened once.
  auto read_once = [](const std::vector<File>& all, const std::vector<std::size_t>& selected) {
    std::vector<fs::path> logs;
    logs.reserve(selected.size());
    for (std::size_t i : selected) logs.push_back(all[i].path);
    memo::codex_read_all(logs);
  };
  auto result = select_from(std::move(found), homes, options, nullptr, parse_fn, read_once);
  memo::evict_codex(read_paths);
  return result;
}

std::expected<std::vector<report::Item>, Error> items(const std::vector<fs::path>& homes,
                                                      const Options& options) {
  auto kept = events(homes, options);
  if (!kept) return std::unexpected(kept.error());
  return kept->items();
}

}  // namespace usage::codex
