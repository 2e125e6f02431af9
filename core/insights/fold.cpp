#include "core/insights/fold.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>

#include "core/agents/table.h"
#include "core/insights/common.h"
#include "core/saturating.h"
#include "core/usage/cost.h"

namespace insights::fold {

namespace {

using saturating::plus;
using usage::report::add_tokens;

// The IEEE 754 total order of doubles as a signed integer key.
std::int64_t total_order(double d) {
  std::int64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// "YYYY-MM-DD HH:MM".
std::string formatted(const Local& l) {
  std::string out = usage::day_key(l.day);
  const char time[] = {' ',
                       static_cast<char>('0' + l.hour / 10),
                       static_cast<char>('0' + l.hour % 10),
                       ':',
                       static_cast<char>('0' + l.minute / 10),
                       static_cast<char>('0' + l.minute % 10)};
  out.append(time, sizeof time);
  return out;
}

std::string fallback_title(const std::string& project, const Local& l) {
  std::string_view p = project;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  std::string_view part = slash == std::string_view::npos ? p : p.substr(slash + 1);
  std::string name = part.empty() ? project : std::string(part);
  if (name.empty()) return formatted(l);
  return name + " \u00b7 " + formatted(l);
}

// Lookups by a text's view, without making a string of it.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    return std::hash<std::string_view>{}(p.first) * 31 + std::hash<std::string_view>{}(p.second);
  }
};

}  // namespace

Part Part::of(const usage::report::Item& i) {
  Part p;
  p.day = i.day;
  p.model = i.model;
  p.unpriced = i.unpriced;
  p.provider = i.provider;
  p.session = i.session.get();
  p.project = i.project.get();
  p.first_ms = p.min_ms = p.max_ms = i.timestamp_ms;
  p.tokens = {i.input, i.output, i.cache_creation, i.cache_read, i.total};
  p.cost.add(i.cost);
  p.requests = 1;
  return p;
}

void Bucket::add_bucket(const Bucket& o) {
  add_tokens(tokens, o.tokens);
  cost += o.cost;
  requests = plus(requests, o.requests);
  for (const auto& [k, v] : o.providers) providers[k] = plus(providers[k], v);
}

bool newest(const Session& a, const Session& b) {
  if (a.end_ms != b.end_ms) return a.end_ms > b.end_ms;
  return a.id < b.id;
}

std::vector<Bucket> ranked(std::map<std::string, Bucket> buckets) {
  std::vector<Bucket> out;
  out.reserve(buckets.size());
  for (auto& [k, b] : buckets) {
    b.key = k;
    out.push_back(std::move(b));
  }
  std::stable_sort(out.begin(), out.end(), [](const Bucket& a, const Bucket& b) {
    std::int64_t x = total_order(a.cost), y = total_order(b.cost);
    if (x != y) return x > y;
    return a.key < b.key;
  });
  return out;
}

std::string week_key(const std::string& day) {
  auto d = parse_iso_day(day);
  if (!d) return day;
  std::int64_t days = usage::days_from_civil(*d);
  std::int64_t monday = days - (((days % 7) + 7 + 3) % 7);
  usage::Day w = usage::civil_from_days(monday);
  if (w.year < -9999 || w.year > 9999) return day;
  return usage::day_key(w);
}

std::string month_key(const std::string& day) {
  if (day.size() == 7) return day;
  if (day.size() > 7 && (static_cast<unsigned char>(day[7]) & 0xC0) != 0x80) return day.substr(0, 7);
  return "";
}

namespace {

// A bucket being filled: costs are summed exactly, so a figure does not depend on the order in
// which its items come; the bucket's `cost` is set from the sum when the fold ends.
struct Acc {
  Bucket b;
  usage::cost::Sum cost;
  void add(const Part& p) {
    add_tokens(b.tokens, p.tokens);
    b.requests += p.requests;
    auto found = b.providers.find(p.provider);
    if (found == b.providers.end()) found = b.providers.emplace(std::string(p.provider), 0).first;
    found->second = plus(found->second, p.tokens.total);
    cost += p.cost;
  }
  void add(const Acc& other) {
    b.add_bucket(other.b);
    cost += other.cost;
  }
};

template <class Map>
std::map<std::string, Bucket> finished(Map& accs) {
  std::map<std::string, Bucket> out;
  for (auto& [k, a] : accs) {
    a.b.cost = a.cost.value();
    out.emplace(k, std::move(a.b));
  }
  return out;
}

}  // namespace

UsageView fold(const std::vector<usage::report::Item>& items, const usage::Zone& zone, const ProjectNamer& project,
               const TitleNamer& title) {
  std::vector<Part> parts;
  parts.reserve(items.size());
  for (const usage::report::Item& it : items) parts.push_back(Part::of(it));
  return fold(parts, zone, project, title);
}

namespace {

// The bucket of a text, made when missing.
Acc& bucket(TextMap<Acc>& map, std::string_view text) {
  auto found = map.find(text);
  if (found == map.end()) found = map.emplace(std::string(text), Acc{}).first;
  return found->second;
}

// What a fold gathers of the parts: buckets by day, model, project and provider, the totals, and
// a row per session.
struct Gathered {
  struct Row {
    Session s;
    usage::cost::Sum cost;
    Acc* project = nullptr;  // its bucket in `projects`, whose nodes never move
    std::set<std::string, std::less<>> models;
    std::string_view last_model;  // the model text last added, which `models` holds already
  };
  std::map<std::string, Acc> days;
  TextMap<Acc> models, projects, providers;
  usage::cost::Sum total_cost;
  std::vector<Row> rows;
  std::set<std::string, std::less<>> unpriced;
};

// The session rows of the parts, by provider and session id. Parts come in runs of one file: the
// row of the previous part is looked up again only when its texts change.
class Rows {
 public:
  Rows(Gathered& g, LocalClock& clock, const ProjectNamer& project, const TitleNamer& title)
      : g_(g), clock_(clock), project_(project), title_(title) {}

  // The row of a part whose quarter hour's local time is `l`, made when missing.
  Gathered::Row& of(const Part& it, const Local& l) {
    if (have_row_ && it.session != nullptr && it.session == last_session_ &&
        it.provider.data() == last_provider_.data() && it.provider.size() == last_provider_.size())
      return g_.rows[last_row_];
    std::string_view sid = it.session ? std::string_view(*it.session) : std::string_view();
    auto key = std::make_pair(it.provider, sid);
    auto found = index_.find(key);
    if (found == index_.end()) {
      Gathered::Row& row = g_.rows.emplace_back();
      row.s.provider = std::string(it.provider);
      row.s.id = std::string(sid);
      row.s.project = project_(it);
      auto t = title_(it);
      if (t) {
        row.s.title = *t;
      } else {
        // The quarter hour's local time serves the day, hour and weekday of every part in it,
        // but the title shows the minute of the session's own first part.
        auto own = clock_(it.first_ms);
        row.s.title = fallback_title(row.s.project, own ? *own : l);
      }
      row.s.start_ms = it.min_ms;
      row.s.end_ms = it.max_ms;
      row.project = &bucket(g_.projects, row.s.project);
      // The key views the item's texts, which outlive the fold; rows are addressed by index.
      index_.emplace(key, g_.rows.size() - 1);
      last_row_ = g_.rows.size() - 1;
    } else {
      last_row_ = found->second;
    }
    have_row_ = true;
    last_session_ = it.session;
    last_provider_ = it.provider;
    return g_.rows[last_row_];
  }

 private:
  Gathered& g_;
  LocalClock& clock_;
  const ProjectNamer& project_;
  const TitleNamer& title_;
  std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, PairHash> index_;
  const std::string* last_session_ = nullptr;
  std::string_view last_provider_;
  std::size_t last_row_ = 0;
  bool have_row_ = false;
};

// Adds a part to its session's row.
void add_to_row(Gathered::Row& row, const Part& it) {
  row.project->add(it);
  row.s.start_ms = std::min(row.s.start_ms, it.min_ms);
  row.s.end_ms = std::max(row.s.end_ms, it.max_ms);
  add_tokens(row.s.tokens, it.tokens);
  row.cost += it.cost;
  row.s.requests += it.requests;
  if (it.model && !(row.last_model.data() == it.model->data() && row.last_model.size() == it.model->size() &&
                    !row.last_model.empty())) {
    auto m = row.models.find(*it.model);
    if (m == row.models.end()) m = row.models.emplace(std::string(*it.model)).first;
    row.last_model = *it.model;
  }
}

// The view's buckets (by day, week and month, ranked by model, project and provider), totals and
// sessions (the newest first) of what was gathered.
void finish(Gathered& g, UsageView& view) {
  std::map<std::string, Acc> weeks, months;
  for (auto& [k, a] : g.days) {
    weeks[week_key(k)].add(a);
    months[month_key(k)].add(a);
  }
  auto ordered = [](std::map<std::string, Acc>& m) {
    std::vector<Bucket> out;
    for (auto& [k, b] : finished(m)) {
      b.key = k;
      out.push_back(std::move(b));
    }
    return out;
  };
  view.daily = ordered(g.days);
  view.weekly = ordered(weeks);
  view.monthly = ordered(months);
  auto rank = [](TextMap<Acc>& m) { return ranked(finished(m)); };
  view.by_model = rank(g.models);
  view.by_project = rank(g.projects);
  view.by_provider = rank(g.providers);
  view.totals.cost = g.total_cost.value();
  view.sessions.reserve(g.rows.size());
  for (Gathered::Row& r : g.rows) {
    r.s.cost = r.cost.value();
    r.s.models.assign(r.models.begin(), r.models.end());
    r.s.duration_min = static_cast<double>(r.s.end_ms - r.s.start_ms) / 60000.0;
    view.sessions.push_back(std::move(r.s));
  }
  std::stable_sort(view.sessions.begin(), view.sessions.end(), newest);
  view.totals.sessions = view.sessions.size();
  view.totals.unpriced_models.assign(g.unpriced.begin(), g.unpriced.end());
}

}  // namespace

UsageView fold(const std::vector<Part>& parts, const usage::Zone& zone, const ProjectNamer& project,
               const TitleNamer& title) {
  UsageView view;
  Gathered g;
  LocalClock clock(zone);
  Rows rows(g, clock, project, title);
  std::int64_t memo_slot = 0;
  std::optional<Local> memo;
  // Parts come in runs of one file: the buckets of the previous part are looked up again only
  // when its texts change.
  struct Last {
    std::string_view text;
    Acc* bucket = nullptr;
  };
  auto same = [](const Last& last, std::string_view text) {
    return last.bucket != nullptr && last.text.data() == text.data() && last.text.size() == text.size();
  };
  Last last_day, last_model, last_provider;
  bool in_sessions = true;  // whether the last provider's items belong to sessions
  for (const Part& it : parts) {
    std::int64_t slot = floor_div(it.first_ms, 900000);
    if (!memo || slot != memo_slot) {
      auto l = clock(it.first_ms);
      if (!l) continue;
      memo = l;
      memo_slot = slot;
    }
    const Local& l = *memo;
    if (last_day.bucket == nullptr || last_day.text != it.day) {
      auto node = g.days.try_emplace(it.day).first;
      last_day = {node->first, &node->second};
    }
    last_day.bucket->add(it);
    std::string_view model_key = it.model ? *it.model : std::string_view("unknown");
    if (!same(last_model, model_key)) last_model = {model_key, &bucket(g.models, model_key)};
    last_model.bucket->add(it);
    if (!same(last_provider, it.provider)) {
      last_provider = {it.provider, &bucket(g.providers, it.provider)};
      auto agent = agents::find(it.provider);
      in_sessions = !agent || agents::of(*agent).sessions;
    }
    last_provider.bucket->add(it);
    add_tokens(view.totals.tokens, it.tokens);
    g.total_cost += it.cost;
    view.totals.requests += it.requests;
    if (it.unpriced && !g.unpriced.contains(*it.unpriced)) g.unpriced.emplace(*it.unpriced);
    if (!in_sessions) continue;
    Cell& cell = view.heatmap[static_cast<std::size_t>(l.weekday)][static_cast<std::size_t>(l.hour)];
    cell.requests += it.requests;
    cell.tokens = plus(cell.tokens, it.tokens.total);
    add_to_row(rows.of(it, l), it);
  }
  finish(g, view);
  return view;
}

void merge(UsageView& self, UsageView other) {
  auto by_key = [](std::vector<Bucket>& mine, std::vector<Bucket>& theirs) {
    std::map<std::string, Bucket> m;
    for (Bucket& b : mine) {
      std::string k = b.key;
      m[k] = std::move(b);
    }
    for (Bucket& b : theirs) {
      auto it = m.find(b.key);
      if (it != m.end()) it->second.add_bucket(b);
      else m.emplace(b.key, std::move(b));
    }
    return m;
  };
  auto sorted = [&](std::vector<Bucket>& mine, std::vector<Bucket>& theirs) {
    auto m = by_key(mine, theirs);
    std::vector<Bucket> out;
    for (auto& [k, b] : m) out.push_back(std::move(b));
    mine = std::move(out);
  };
  auto rank = [&](std::vector<Bucket>& mine, std::vector<Bucket>& theirs) { mine = ranked(by_key(mine, theirs)); };
  sorted(self.daily, other.daily);
  sorted(self.weekly, other.weekly);
  sorted(self.monthly, other.monthly);
  rank(self.by_model, other.by_model);
  rank(self.by_project, other.by_project);
  rank(self.by_provider, other.by_provider);
  self.heatmap.resize(7);
  for (auto& row : self.heatmap) row.resize(24);
  for (std::size_t d = 0; d < std::min<std::size_t>(7, other.heatmap.size()); ++d)
    for (std::size_t h = 0; h < std::min<std::size_t>(24, other.heatmap[d].size()); ++h) {
      self.heatmap[d][h].requests = plus(self.heatmap[d][h].requests, other.heatmap[d][h].requests);
      self.heatmap[d][h].tokens = plus(self.heatmap[d][h].tokens, other.heatmap[d][h].tokens);
    }
  std::set<std::pair<std::string, std::string>> have;
  for (const Session& s : self.sessions) have.emplace(s.provider, s.id);
  for (Session& s : other.sessions)
    if (!have.contains({s.provider, s.id})) self.sessions.push_back(std::move(s));
  std::stable_sort(self.sessions.begin(), self.sessions.end(), newest);
  add_tokens(self.totals.tokens, other.totals.tokens);
  self.totals.cost += other.totals.cost;
  self.totals.requests = plus(self.totals.requests, other.totals.requests);
  self.totals.sessions = self.sessions.size();
  std::set<std::string> unpriced(self.totals.unpriced_models.begin(), self.totals.unpriced_models.end());
  unpriced.insert(other.totals.unpriced_models.begin(), other.totals.unpriced_models.end());
  self.totals.unpriced_models.assign(unpriced.begin(), unpriced.end());
}

}  // namespace insights::fold
