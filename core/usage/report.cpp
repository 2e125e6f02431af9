#include "core/usage/report.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <deque>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <thread>
#include <tuple>

#include "core/jsonio/number.h"
#include "core/usage/arena.h"
#include "core/usage/codex/codex.h"
#include "core/usage/dedup.h"
#include "core/usage/entry.h"
#include "core/usage/memo.h"
#include "core/work/par_map.h"
#include "core/work/task.h"
#include "core/usage/paths.h"
#include "core/usage/pricing.h"
#include "core/usage/report_json.h"
#include "core/usage/same_text.h"

namespace usage::report {
namespace {

// A key that sorts doubles in IEEE total order.
std::int64_t total_order(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

struct SessionKey {
  std::string_view provider;
  std::string_view project;
  std::string_view session;
  bool operator==(const SessionKey&) const = default;
};

struct SessionKeyHash {
  std::size_t operator()(const SessionKey& k) const {
    std::hash<std::string_view> h;
    std::size_t seed = h(k.provider);
    seed ^= h(k.project) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(k.session) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

}  // namespace

Item Item::from(const entry::Entry& e) {
  Item item;
  item.day = e.day;
  if (!e.model.empty()) item.model = e.model;
  if (e.unpriced) item.unpriced = e.raw_model;
  item.provider = "claude";
  if (e.origin != nullptr) {
    item.session = e.origin->session;
    item.project = e.origin->project;
  }
  item.timestamp_ms = e.timestamp_ms;
  const auto& u = e.usage;
  item.input = u.input_tokens;
  item.output = u.output_tokens;
  item.cache_read = u.cache_read_input_tokens;
  item.cache_creation = u.cache_write_tokens();
  item.total = saturating::sum({item.input, item.output, item.cache_creation, item.cache_read});
  item.cost = e.cost;
  return item;
}

namespace {

// One record as the rows read it: views of an item's or an entry's texts.
struct Record {
  std::string_view provider;
  std::string_view project;
  std::string_view session;
  std::string_view day;
  const std::string* session_text;  // identity of a shared session text, for the run check
  const std::string* project_text;
  std::optional<std::string_view> model;
  std::optional<std::string_view> unpriced;
  std::int64_t timestamp_ms;
  Tokens tokens;
  double cost;
};

void add_record(Acc& acc, const Record& r) {
  acc.first_ms = std::min(acc.first_ms, r.timestamp_ms);
  acc.last_ms = std::max(acc.last_ms, r.timestamp_ms);
  add_tokens(acc.tokens, r.tokens);
  acc.cost += r.cost;
  if (!r.model) return;
  const std::string_view model = *r.model;
  auto it = acc.per_model.begin();
  // Model texts are interned, so the same name is mostly the same pointer.
  while (it != acc.per_model.end() && !(it->first.data() == model.data() && it->first.size() == model.size()) &&
         it->first != model)
    ++it;
  if (it == acc.per_model.end()) it = acc.per_model.insert(it, {model, {}});
  Acc::ModelSums& sums = it->second;
  add_tokens(sums.tokens, r.tokens);
  sums.cost += r.cost;
  if (r.unpriced && r.cost == 0) sums.unpriced_tokens = saturating::plus(sums.unpriced_tokens, r.tokens.total);
}

Record record_of(const Item& item) {
  return Record{item.provider,
                *item.project,
                *item.session,
                item.day,
                item.session.get(),
                item.project.get(),
                item.model,
                item.unpriced,
                item.timestamp_ms,
                Tokens{item.input, item.output, item.cache_creation, item.cache_read, item.total},
                item.cost};
}

// The record of a Claude entry, as `Item::from` would give it, without making the item.
Record record_of(const entry::Entry& e) {
  const auto& u = e.usage;
  Tokens t{u.input_tokens, u.output_tokens, u.cache_write_tokens(), u.cache_read_input_tokens, 0};
  t.total = saturating::sum({t.input, t.output, t.cache_creation, t.cache_read});
  return Record{"claude",
                *e.origin->project,
                *e.origin->session,
                e.day,
                e.origin->session.get(),
                e.origin->project.get(),
                e.model.empty() ? std::nullopt : std::optional<std::string_view>(e.model),
                e.unpriced ? std::optional<std::string_view>(e.raw_model) : std::nullopt,
                e.timestamp_ms,
                t,
                e.cost};
}

}  // namespace

void Acc::add(const Item& item) { add_record(*this, record_of(item)); }

std::vector<std::string> Acc::models() const {
  std::vector<std::string> out;
  out.reserve(per_model.size());
  for (const auto& [name, sums] : per_model) out.emplace_back(name);
  return out;
}

std::vector<ModelBreakdown> Acc::breakdowns() {
  std::vector<ModelBreakdown> out;
  out.reserve(per_model.size());
  for (auto& [name, sums] : per_model)
    out.push_back(ModelBreakdown{std::string(name), sums.tokens, sums.cost, sums.unpriced_tokens});
  per_model.clear();
  std::sort(out.begin(), out.end(), [](const ModelBreakdown& a, const ModelBreakdown& b) {
    auto ca = total_order(a.cost), cb = total_order(b.cost);
    if (ca != cb) return ca > cb;
    return a.model_name < b.model_name;
  });
  return out;
}

struct Builder::Rows {
  // The tables' nodes lie in huge pages that later steps of the process reuse.
  std::pmr::monotonic_buffer_resource memory{1u << 20, arena::huge_pages()};
  std::pmr::unordered_map<SessionKey, std::pair<std::size_t, Acc>, SessionKeyHash> sessions{
      &memory};
  // The id and project texts of each session row, by row number.
  std::pmr::vector<std::pair<std::string_view, std::string_view>> session_texts{&memory};
  std::pmr::map<std::string_view, Acc> days{&memory};
  // The day rows by day text, for finding a row without walking the ordered map: a file's
  // records often change day (copied lines of a resumed session, side chains).
  std::pmr::unordered_map<std::string_view, Acc*> day_rows{&memory};
  Totals totals;
  std::pmr::set<std::string_view> unpriced{&memory};
  // Records of one file come together and mostly share their session and day, so the rows of
  // the previous record are tried before the tables (whose entries stay put as they grow).
  Acc* session_acc = nullptr;
  Acc* day_acc = nullptr;
  std::string_view provider, day;
  const std::string* session_text = nullptr;
  const std::string* project_text = nullptr;

  void add(const Record& r) {
    auto [session_row, day_row] = place(r);
    add_record(*session_row, r);
    add_record(*day_row, r);
  }

  // The session row and the day row of a record, made when new, with the record added to the
  // totals: everything `add` does but adding the record to the two rows.
  std::pair<Acc*, Acc*> place(const Record& r) {
    bool same_session = session_acc != nullptr && r.session_text == session_text && r.project_text == project_text &&
                        same_text(r.provider, provider);
    if (!same_session) {
      SessionKey key{r.provider, r.project, r.session};
      auto [it, inserted] = sessions.try_emplace(key, session_texts.size(), Acc{});
      if (inserted) session_texts.emplace_back(r.session, r.project);
      session_acc = &it->second.second;
      provider = r.provider;
      session_text = r.session_text;
      project_text = r.project_text;
    }
    if (day_acc == nullptr || !same_text(r.day, day)) {
      auto found = day_rows.find(r.day);
      if (found == day_rows.end()) {
        // The day's text is kept here: a record's own may be refilled (`codex::Events::each`).
        auto* copy = static_cast<char*>(memory.allocate(r.day.size(), 1));
        std::memcpy(copy, r.day.data(), r.day.size());
        auto it = days.try_emplace(std::string_view(copy, r.day.size())).first;
        found = day_rows.emplace(it->first, &it->second).first;
      }
      day_acc = found->second;
      day = found->first;
    }
    add_tokens(totals.tokens, r.tokens);
    totals.total_cost += r.cost;
    if (r.unpriced) unpriced.emplace(*r.unpriced);
    return {session_acc, day_acc};
  }
};

Builder::Builder() : rows_(std::make_unique<Rows>()) {}
Builder::~Builder() = default;

void Builder::add(const Item& item) { rows_->add(record_of(item)); }
void Builder::add(const entry::Entry& entry) { rows_->add(record_of(entry)); }

void Builder::add(std::span<const entry::Entry* const> entries) {
  Rows& rows = *rows_;
  const std::size_t n = entries.size();
  // First every record is placed (its rows found or made, the totals added to), in order, as
  // `add` would; then the rows are split among the workers, each adding to its own rows every
  // record that belongs to them, in order, so that every row sums the same records in the same
  // order as one loop would.
  std::pmr::monotonic_buffer_resource memory(arena::huge_pages());
  std::pmr::vector<std::pair<Acc*, Acc*>> targets(&memory);
  targets.reserve(n);
  // The entries lie wherever their files' readers put them: each is fetched a few records
  // ahead, so that the fetches overlap.
  constexpr std::size_t AHEAD = 8;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + AHEAD < n) {
      const char* next = reinterpret_cast<const char*>(entries[i + AHEAD]);
      __builtin_prefetch(next);
      __builtin_prefetch(next + 64);
      __builtin_prefetch(next + 128);
    }
    targets.push_back(rows.place(record_of(*entries[i])));
  }
  const std::size_t groups = std::clamp<std::size_t>(n / 8192, 1, work::online_processors());
  if (groups == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      Record r = record_of(*entries[i]);
      add_record(*targets[i].first, r);
      add_record(*targets[i].second, r);
    }
    return;
  }
  auto group_of = [&](const Acc* acc) {
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(acc) * 0x9e3779b97f4a7c15ULL) >> 32) % groups;
  };
  std::vector<std::size_t> ids(groups);
  for (std::size_t g = 0; g < groups; ++g) ids[g] = g;
  work::par_map(ids, [&](std::size_t g) {
    for (std::size_t i = 0; i < n; ++i) {
      const bool session = group_of(targets[i].first) == g, day = group_of(targets[i].second) == g;
      if (!session && !day) continue;
      Record r = record_of(*entries[i]);
      if (session) add_record(*targets[i].first, r);
      if (day) add_record(*targets[i].second, r);
    }
    return 0;
  });
}

Report Builder::finish() && {
  Rows& rows = *rows_;
  Report report;
  // The session rows in their order (by cost, then id; ties in the table's order), each made
  // straight into its place, on the workers for a long list: every row's texts are new.
  using Session = std::pair<const SessionKey, std::pair<std::size_t, Acc>>;
  std::vector<Session*> live;
  live.reserve(rows.sessions.size());
  for (auto& session : rows.sessions)
    if (session.second.second.tokens.total != 0) live.push_back(&session);
  auto id_of = [&](const Session* s) { return rows.session_texts[s->second.first].first; };
  std::stable_sort(live.begin(), live.end(), [&](const Session* a, const Session* b) {
    auto ca = total_order(a->second.second.cost), cb = total_order(b->second.second.cost);
    if (ca != cb) return ca > cb;
    return id_of(a) < id_of(b);
  });
  report.sessions.resize(live.size());
  auto make_rows = [&](std::size_t from) {
    for (std::size_t k = from; k < std::min(from + 512, live.size()); ++k) {
      auto& [key, value] = *live[k];
      Acc& acc = value.second;
      SessionRow& row = report.sessions[k];
      row.provider = std::string(key.provider);
      row.session_id = std::string(rows.session_texts[value.first].first);
      row.project_path = std::string(rows.session_texts[value.first].second);
      row.tokens = acc.tokens;
      row.total_cost = acc.cost;
      row.first_activity = iso(acc.first_ms);
      row.last_activity = iso(acc.last_ms);
      row.models_used = acc.models();
      row.model_breakdowns = acc.breakdowns();
    }
    return 0;
  };
  std::vector<std::size_t> runs;
  for (std::size_t from = 0; from < live.size(); from += 512) runs.push_back(from);
  if (runs.size() <= 1) {
    for (std::size_t from : runs) make_rows(from);
  } else {
    work::par_map(runs, make_rows);
  }
  for (auto& [day, acc] : rows.days) {
    if (acc.tokens.total == 0) continue;
    DayRow row;
    row.date = std::string(day);
    row.tokens = acc.tokens;
    row.total_cost = acc.cost;
    row.models_used = acc.models();
    row.model_breakdowns = acc.breakdowns();
    report.daily.push_back(std::move(row));
  }
  report.totals = std::move(rows.totals);
  report.totals.unpriced_models.assign(rows.unpriced.begin(), rows.unpriced.end());
  // The tables go beside the caller, who has the rows: they hold a node for every session.
  work::release_beside(std::move(rows_));
  return report;
}

Report build(std::vector<Item> items) {
  Builder builder;
  for (const Item& item : items) builder.add(item);
  return std::move(builder).finish();
}

std::string iso(std::int64_t ms) {
  if (ms < -377705023201000LL || ms > 253402207200000LL) return {};
  std::int64_t seconds = ms / 1000;
  std::int64_t millis = ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  std::int64_t rest = seconds - days * 86400;
  Day d = civil_from_days(days);
  if (d.year < 0) {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%+05d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", d.year, d.month,
                          d.day, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                          static_cast<long long>(rest % 60), static_cast<long long>(millis));
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Years 0 to 9999, written by hand: two for every session row.
  auto put = [](char* at, std::int64_t value, int digits) {
    for (int k = digits - 1; k >= 0; --k, value /= 10) at[k] = static_cast<char>('0' + value % 10);
  };
  std::string out = "0000-00-00T00:00:00.000Z";
  put(out.data(), d.year, 4);
  put(out.data() + 5, d.month, 2);
  put(out.data() + 8, d.day, 2);
  put(out.data() + 11, rest / 3600, 2);
  put(out.data() + 14, rest / 60 % 60, 2);
  put(out.data() + 17, rest % 60, 2);
  put(out.data() + 20, millis, 3);
  return out;
}

std::string cost_text(double cost) {
  char buf[jsonio::MAX_NUMBER_TEXT];
  return std::string(buf, jsonio::write_double(buf, cost));
}

void put_tokens(jsonio::Json& o, const Tokens& t) {
  jsonio::Json counts = jsonio::record::write(t);
  for (auto& [key, value] : counts.items()) o[key] = std::move(value);
}

std::expected<Tokens, std::string> tokens_from_json(const jsonio::Json& o) { return jsonio::record::read<Tokens>(o); }

jsonio::Json to_json_value(const Report& r) { return jsonio::record::write(r); }

namespace {

// Writes pretty JSON straight into a buffer, in exactly the form `jsonio::pretty` gives the
// report's tree (two-space indent, members in declaration order) without building the tree.
// Texts that need escaping go through the library's own serializer, so escaping and the
// replacement of invalid UTF-8 stay the same; costs are written as `cost_text` writes them.
//
// A row (a session, a day) is written in one stretch: room for the most it can take is made
// first, and the bytes go straight in.
class Writer {
 public:
  // A writer that goes on inside a document at `depth`, after an element (or, with `first`,
  // at the start of an object or array), so that parts of one document can be written apart.
  explicit Writer(std::size_t depth = 0, bool first = true)
      : scalar_(nlohmann::detail::output_adapter<char, std::string>(escaped_), ' ',
                nlohmann::ordered_json::error_handler_t::replace),
        depth_(depth),
        first_(first) {}

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Makes room for `bound` more bytes.
  void room(std::size_t bound) {
    if (capacity_ - used() >= bound) return;
    const std::size_t size = std::max(2 * capacity_, used() + bound);
    std::unique_ptr<char[]> bigger(new char[size]);  // left unset: every byte is written before it is read
    const std::size_t kept = used();
    if (kept > 0) std::memcpy(bigger.get(), buffer_.get(), kept);
    buffer_ = std::move(bigger);
    at_ = buffer_.get() + kept;
    capacity_ = size;
  }
  std::string_view text() const { return {buffer_.get(), used()}; }
  // The room a row needs: a line of up to a few dozen bytes for every member and list element,
  // and its texts as they may come out escaped (at most six bytes for one).
  static std::size_t bound(std::size_t members, std::size_t text_bytes) { return 96 * members + 6 * text_bytes; }


  void open(char bracket) {
    *at_++ = bracket;
    depth_ += 2;
    first_ = true;
  }
  // Closes an object or array; an empty one stays on its opening line.
  void close(char bracket) {
    depth_ -= 2;
    if (!first_) newline();
    *at_++ = bracket;
    first_ = false;
  }
  void key(std::string_view name) {
    element();
    *at_++ = '"';
    put(name);  // member names are plain ASCII
    put("\": ");
  }
  // Starts an array element.
  void element() {
    if (!first_) *at_++ = ',';
    first_ = false;
    newline();
  }
  void text(const std::string& value) {
    // Printable ASCII without quotes or backslashes, as nearly every id, path and model name
    // is, reads the same escaped: it is copied as it is.
    unsigned special = 0;
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      special |= static_cast<unsigned>(u < 0x20 || u > 0x7e || u == '"' || u == '\\');
    }
    if (special != 0) {
      escaped_.clear();
      scalar_.dump(jsonio::Json(value), false, false, 0);
      put(escaped_);
      return;
    }
    *at_++ = '"';
    put(value);
    *at_++ = '"';
  }
  void number(double value) { at_ = jsonio::write_double(at_, value); }
  void number(std::uint64_t value) { at_ = std::to_chars(at_, at_ + 20, value).ptr; }

  void member(std::string_view name, const std::string& value) {
    key(name);
    text(value);
  }
  void member(std::string_view name, double value) {
    key(name);
    number(value);
  }
  void tokens(const Tokens& t) {
    std::pair<std::string_view, std::uint64_t> fields[] = {{"inputTokens", t.input},
                                                           {"outputTokens", t.output},
                                                           {"cacheCreationTokens", t.cache_creation},
                                                           {"cacheReadTokens", t.cache_read},
                                                           {"totalTokens", t.total}};
    for (auto [name, value] : fields) {
      key(name);
      number(value);
    }
  }
  void texts(std::string_view name, const std::vector<std::string>& list) {
    key(name);
    open('[');
    for (const auto& s : list) {
      element();
      text(s);
    }
    close(']');
  }
  void breakdowns(const std::vector<ModelBreakdown>& list) {
    key("modelBreakdowns");
    open('[');
    for (const auto& b : list) {
      element();
      open('{');
      member("modelName", b.model_name);
      tokens(b.tokens);
      member("cost", b.cost);
      close('}');
    }
    close(']');
  }

 private:
  std::size_t used() const { return static_cast<std::size_t>(at_ - buffer_.get()); }
  void put(std::string_view s) {
    std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void newline() {
    *at_++ = '\n';
    std::memset(at_, ' ', depth_);
    at_ += depth_;
  }

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  char* at_ = nullptr;
  std::string escaped_;  // the serializer's output for one text
  nlohmann::detail::serializer<jsonio::Json> scalar_;
  std::size_t depth_ = 0;
  bool first_ = true;
};

// The members and text bytes of a row's lists.
std::pair<std::size_t, std::size_t> list_size(const std::vector<std::string>& models,
                                              const std::vector<ModelBreakdown>& breakdowns) {
  std::size_t members = 2 + models.size() + 9 * breakdowns.size(), bytes = 0;
  for (const auto& m : models) bytes += m.size();
  for (const auto& b : breakdowns) bytes += b.model_name.size();
  return {members, bytes};
}


// Hands the report's pretty JSON to `out` in parts, in order. The session rows, most of the
// text, are written on the workers in runs of rows.
template <class Out>
void write_parts(const Report& r, Out&& out) {
  Writer head;
  head.room(Writer::bound(4, 0));
  head.open('{');
  head.key("sessions");
  head.open('[');
  out(head.text());

  constexpr std::size_t RUN = 256;
  auto write_run = [&](std::size_t from) {
    // Inside the sessions array (depth 4), after a row unless this is the first.
    auto w = std::make_unique<Writer>(4, from == 0);
    for (std::size_t k = from; k < std::min(from + RUN, r.sessions.size()); ++k) {
      const SessionRow& s = r.sessions[k];
      auto [members, bytes] = list_size(s.models_used, s.model_breakdowns);
      w->room(Writer::bound(members + 16, bytes + s.provider.size() + s.session_id.size() + s.project_path.size() +
                                             s.first_activity.size() + s.last_activity.size()));
      w->element();
      w->open('{');
      w->member("provider", s.provider);
      w->member("sessionId", s.session_id);
      w->member("projectPath", s.project_path);
      w->tokens(s.tokens);
      w->member("totalCost", s.total_cost);
      w->member("firstActivity", s.first_activity);
      w->member("lastActivity", s.last_activity);
      w->texts("modelsUsed", s.models_used);
      w->breakdowns(s.model_breakdowns);
      w->close('}');
    }
    return w;
  };
  // The runs are written in waves of one per processor, each handed out before the next is
  // written, so that no more than a wave of the text is held at once.
  const std::size_t wave = work::online_processors();
  for (std::size_t first = 0; first < r.sessions.size(); first += wave * RUN) {
    std::vector<std::size_t> runs;
    for (std::size_t from = first; from < std::min(r.sessions.size(), first + wave * RUN); from += RUN)
      runs.push_back(from);
    if (runs.size() <= 1) {
      for (std::size_t from : runs) out(write_run(from)->text());
    } else {
      for (const auto& w : work::par_map(runs, write_run)) out(w->text());
    }
  }

  Writer w(4, r.sessions.empty());
  w.room(Writer::bound(4, 0));
  w.close(']');
  w.key("daily");
  w.open('[');
  for (const auto& d : r.daily) {
    auto [members, bytes] = list_size(d.models_used, d.model_breakdowns);
    w.room(Writer::bound(members + 10, bytes + d.date.size()));
    w.element();
    w.open('{');
    w.member("date", d.date);
    w.tokens(d.tokens);
    w.member("totalCost", d.total_cost);
    w.texts("modelsUsed", d.models_used);
    w.breakdowns(d.model_breakdowns);
    w.close('}');
  }
  std::size_t unpriced = 0;
  for (const auto& m : r.totals.unpriced_models) unpriced += m.size();
  w.room(Writer::bound(16 + r.totals.unpriced_models.size(), unpriced));
  w.close(']');
  w.key("totals");
  w.open('{');
  w.tokens(r.totals.tokens);
  w.member("totalCost", r.totals.total_cost);
  w.texts("unpricedModels", r.totals.unpriced_models);
  w.close('}');
  w.close('}');
  out(w.text());
}

}  // namespace

std::string to_json(const Report& r) {
  std::string out;
  // About 1.2 kB per session row; room up front saves regrowing a large text.
  out.reserve(1024 + 1280 * r.sessions.size() + 640 * r.daily.size());
  write_parts(r, [&](std::string_view part) { out += part; });
  return out;
}

void write_json(const Report& r, std::FILE* out) {
  write_parts(r, [&](std::string_view part) { std::fwrite(part.data(), 1, part.size(), out); });
  std::fputc('\n', out);
}

}  // namespace usage::report

namespace usage {

namespace {

// Reads the transcripts through the memo and adds every kept entry of the selected days to the
// rows, in the de-duplicator's order. The entry lists are returned: the rows refer to their texts.
std::vector<memo::Entries> add_remembered(const std::vector<paths::Transcript>& files, const Bounds& bounds,
                                          const entry::ReadContext& context, report::Builder& rows) {
  auto lists = work::par_map(files, [&](const paths::Transcript& t) {
    return memo::read_file(t, context);
  });
  std::vector<const entry::Entries*> parts;
  parts.reserve(lists.size());
  for (const auto& list : lists) parts.push_back(list.get());
  // The memo is trimmed to this run's transcripts beside the rows.
  work::Beside trimming = work::beside([&] {
    try {
      std::vector<std::filesystem::path> read;
      read.reserve(files.size());
      for (const auto& t : files) read.push_back(t.path);
      memo::evict(read);
    } catch (const std::exception&) {
      // Out of memory: the memo stays larger until the next run trims it.
    }
  });
  std::vector<const entry::Entry*> kept = dedup::dedup_all(parts);
  std::erase_if(kept, [&](const entry::Entry* e) { return !bounds.contains(e->day); });
  rows.add(kept);
  return lists;
}

// Runs `read(i)` for every index below `n` on the workers; a read gives a part for each of
// `lanes` lanes, and `fold(lane, i, part)` runs for the parts of each lane in index order, on
// whichever worker finished the next in line of that lane, the lanes beside each other: a part
// waits only while an earlier one of its lane is still being read or folded. `all_read`, which
// must not throw, runs once every read has ended (on the worker that ended the last one, before
// that worker folds; at once when there is nothing to read), while the folds that are left go
// on: the other workers are free by then.
template <class Read, class Fold, class AllRead>
void in_order(std::size_t n, std::size_t lanes, Read&& read, Fold&& fold, AllRead&& all_read) {
  using Parts = std::invoke_result_t<Read&, std::size_t>;
  struct Lane {
    std::size_t next = 0;  // the first index not folded yet
    bool folding = false;  // a worker is folding the lane: others leave their part to it
  };
  std::mutex lock;
  std::vector<std::unique_ptr<Parts>> ready(n);  // by index, until every lane has taken its part
  std::vector<std::uint8_t> taken(n, 0);         // the lanes that have taken their part, by index
  std::vector<Lane> lane(lanes);
  std::size_t reads_ended = 0;
  if (n == 0) all_read();
  std::vector<std::size_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = i;
  work::par_map(ids, [&](std::size_t i) {
    // A read that throws counts as ended too, so that `all_read` still runs once.
    auto ended = [&] {
      bool last;
      {
        std::lock_guard guard(lock);
        last = ++reads_ended == n;
      }
      if (last) all_read();
    };
    std::unique_ptr<Parts> parts;
    try {
      parts = std::make_unique<Parts>(read(i));
    } catch (...) {
      ended();
      throw;
    }
    ended();
    std::unique_lock guard(lock);
    ready[i] = std::move(parts);
    for (std::size_t k = 0; k < lanes; ++k) {
      Lane& l = lane[k];
      if (l.folding) continue;  // the folding worker takes it in turn
      l.folding = true;
      while (l.next < n && ready[l.next]) {
        const std::size_t at = l.next++;
        Parts& of = *ready[at];
        guard.unlock();
        try {
          fold(k, at, std::move(of[k]));
        } catch (...) {
          guard.lock();
          l.folding = false;
          throw;
        }
        guard.lock();
        if (++taken[at] == lanes) ready[at].reset();
      }
      l.folding = false;
    }
    return 0;
  });
}

// The day and model texts of the records of a report, numbered in pairs (a label each): a
// report has a few hundred days and a few models. Thread-safe.
class Labels {
 public:
  struct Label {
    std::string_view day;                             // kept here
    std::optional<std::string_view> model, unpriced;  // interned texts
  };
  std::uint32_t of(std::string_view day, const std::optional<std::string_view>& model,
                   const std::optional<std::string_view>& unpriced) {
    std::lock_guard guard(lock_);
    auto found = numbers_.find(Key{day, model, unpriced});
    if (found != numbers_.end()) return found->second;
    const std::string& text = *days_.emplace(day).first;
    const auto number = static_cast<std::uint32_t>(labels_.size());
    labels_.push_back(Label{text, model, unpriced});
    numbers_.emplace(Key{text, model, unpriced}, number);
    return number;
  }
  const Label& operator[](std::uint32_t number) const { return labels_[number]; }

 private:
  using Key = std::tuple<std::string_view, std::optional<std::string_view>, std::optional<std::string_view>>;
  std::mutex lock_;
  std::set<std::string, std::less<>> days_;
  std::map<Key, std::uint32_t> numbers_;  // views of `days_` and of interned texts
  std::deque<Label> labels_;              // grows without moving what it holds
};

// A record as the rows and the de-duplicator read it, in a few words: what stays of a usage
// until the rows are made.
struct Use {
  // The counts; when one does not fit in 32 bits (`WIDE`), the first is the position of all
  // four in the report's list of wide counts.
  std::uint32_t counts[4];
  double cost;
  std::int64_t timestamp_ms;
  std::uint32_t file;
  // The label (`Labels`) in the low bits, flags in the top ones.
  std::uint32_t label_flags;
  static constexpr std::uint32_t SIDECHAIN = 1u << 31, REQUEST = 1u << 30, SPEED = 1u << 29, WIDE = 1u << 28,
                                 KEYED = 1u << 27, LABEL = KEYED - 1;
  bool has(std::uint32_t flag) const { return (label_flags & flag) != 0; }
  std::uint32_t label() const { return label_flags & LABEL; }
};
static_assert(sizeof(Use) == 40);

// The four counts of a use: input, output, cache writes, cache reads.
using Counts = std::array<std::uint64_t, 4>;

// A record of a transcript as its reader hands it to the de-duplicator; the counts of a wide
// use are the next in its file's list of them.
struct Reading {
  Use use;
  entry::KeyHashes hashes;
  std::uint32_t at = 0;  // the record's place among its file's
};

// The counts of a use: a wide use's are in `wide`.
Counts counts_of(const Use& use, const std::deque<Counts>& wide) {
  if (use.has(Use::WIDE)) return wide[use.counts[0]];
  return {use.counts[0], use.counts[1], use.counts[2], use.counts[3]};
}

dedup::Mark mark_of(const Use& use, const std::deque<Counts>& wide) {
  const Counts c = counts_of(use, wide);
  // The total stops at the largest count, as a record's does: wrapped, the copy with more
  // tokens would lose to its copy with fewer.
  const std::uint64_t total = saturating::sum({c[0], c[1], c[2], c[3]});
  return dedup::Mark{use.timestamp_ms, total, use.has(Use::SIDECHAIN), use.has(Use::REQUEST), use.has(Use::SPEED)};
}

// De-duplication runs in lanes beside each other: records of different message ids never meet,
// so each lane takes the records whose message id's hash falls to it (a record without one, which
// always keeps a slot of its own, the first lane), in file order, and keeps their uses. A use's
// place among all of them is that of the first record of its slot: the lanes' uses are merged by
// those places into the order one de-duplicator would have given them.
constexpr std::size_t LANES = 4;

// The readings of one lane's records of a transcript, and the counts of their wide uses in their
// order.
struct LaneReadings {
  std::vector<Reading> readings;  // an empty lane takes no memory
  std::vector<Counts> wide;
};
using FileReadings = std::array<LaneReadings, LANES>;

std::size_t lane_of(const Reading& r) {
  return r.use.has(Use::KEYED) ? static_cast<std::size_t>(r.hashes.message % LANES) : 0;
}

// A file's records mostly share their day and model: the last label is kept at hand.
struct LastLabel {
  bool set = false;
  std::string day;
  std::optional<std::string_view> model, unpriced;
  std::uint32_t label = 0;
};

// The reading of record `e` of file `file`; counts too wide for a use go to `wide`.
Reading reading_of(const entry::Entry& e, std::size_t file, LastLabel& last, Labels& labels,
                   std::vector<Counts>& wide) {
  const auto& u = e.usage;
  Reading r{};
  const Counts c{u.input_tokens, u.output_tokens, u.cache_write_tokens(), u.cache_read_input_tokens};
  if (std::all_of(c.begin(), c.end(), [](std::uint64_t n) { return n <= UINT32_MAX; })) {
    for (std::size_t k = 0; k < 4; ++k) r.use.counts[k] = static_cast<std::uint32_t>(c[k]);
  } else {
    r.use.label_flags |= Use::WIDE;
    wide.push_back(c);
  }
  r.use.cost = e.cost;
  r.use.timestamp_ms = e.timestamp_ms;
  r.use.file = static_cast<std::uint32_t>(file);
  const std::optional<std::string_view> model =
      e.model.empty() ? std::nullopt : std::optional<std::string_view>(e.model);
  const std::optional<std::string_view> unpriced =
      e.unpriced ? std::optional<std::string_view>(e.raw_model) : std::nullopt;
  const std::string_view day = e.day;
  if (!last.set || last.day != day || last.model != model || last.unpriced != unpriced) {
    last.set = true;
    last.day = day;
    last.model = model;
    last.unpriced = unpriced;
    last.label = labels.of(day, model, unpriced);
    // Each label is a record's: a report of this many would not fit in memory anyway.
    if (last.label > Use::LABEL) throw std::length_error("too many days and models");
  }
  r.use.label_flags |= last.label;
  if (e.is_sidechain) r.use.label_flags |= Use::SIDECHAIN;
  if (!e.request_id.empty()) r.use.label_flags |= Use::REQUEST;
  if (u.speed) r.use.label_flags |= Use::SPEED;
  if (!e.message_id.empty()) {
    r.use.label_flags |= Use::KEYED;
    r.hashes = dedup::Dedup::hashes_of(e);
  }
  return r;
}

// Reads transcript `i` (on a worker) into its records' readings; its origin goes to `origin`.
FileReadings read_transcript(const paths::Transcript& t, std::size_t i, entry::Origin& origin,
                             const entry::ReadContext& context, Labels& labels) {
  origin =
      entry::Origin{std::make_shared<const std::string>(t.session), std::make_shared<const std::string>(t.project)};
  FileReadings read;
  LastLabel last;
  std::vector<Counts> wide;
  std::uint32_t at = 0;
  entry::each_entry(t, origin, context, [&](const entry::Entry& e) {
    Reading r = reading_of(e, i, last, labels, wide);
    r.at = at++;
    LaneReadings& lane = read[lane_of(r)];
    if (r.use.has(Use::WIDE)) {
      lane.wide.push_back(wide.back());
      wide.clear();
    }
    lane.readings.push_back(r);
  });
  return read;
}

// The uses one lane keeps, by its slots, with the place of each slot's first record (its file in
// the high half, its place in the file in the low one).
struct LaneUses {
  std::deque<Use> uses;  // a deque grows without moving what it holds
  std::deque<std::uint64_t> first;
  std::deque<Counts> wide;
};

// Pushes a lane's readings of a file into the lane's de-duplicator; a new use takes the lane's
// next slot, a replacing one the slot of the use it replaces.
void push_readings(LaneReadings read, dedup::Keeper& keeper, LaneUses& kept_uses) {
  std::deque<Use>& uses = kept_uses.uses;
  std::deque<Counts>& wide = kept_uses.wide;
  const dedup::Keeper::KeptMark kept = [&](std::uint32_t slot) { return mark_of(uses[slot], wide); };
  std::size_t next_wide = 0;
  for (Reading& r : read.readings) {
    if (r.use.has(Use::WIDE)) {
      r.use.counts[0] = static_cast<std::uint32_t>(wide.size());
      wide.push_back(read.wide[next_wide++]);
    }
    const auto verdict = keeper.push(mark_of(r.use, wide), r.use.has(Use::KEYED) ? &r.hashes : nullptr, kept);
    if (verdict.kind == dedup::Keeper::Verdict::Kind::New) {
      uses.push_back(r.use);
      kept_uses.first.push_back(std::uint64_t{r.use.file} << 32 | r.at);
    } else if (verdict.kind == dedup::Keeper::Verdict::Kind::Replaced) {
      uses[verdict.slot] = r.use;
    }
  }
}

// The Claude records of a report read and de-duplicated, before they become rows: of each
// record only its use stays, in its slot, with the origins and labels its texts are in.
struct Streamed {
  std::vector<entry::Origin> origins;  // by file; the rows' session and project texts
  Labels labels;
  std::array<LaneUses, LANES> lanes;

  // Adds a row item for each kept use of the selected days, in the order of their slots' first
  // records, then lets go of the uses (the origins stay: the rows refer to their texts).
  void add_to(const Bounds& bounds, report::Builder& rows) {
    std::vector<char> within;  // by label
    // One item, refilled: consecutive uses mostly share their file and label, whose texts are
    // then left in place.
    report::Item item;
    item.provider = "claude";
    std::uint32_t file = UINT32_MAX, label_number = UINT32_MAX;
    std::array<std::size_t, LANES> next{};  // each lane's first use not added yet
    for (;;) {
      std::size_t from = LANES;
      std::uint64_t earliest = UINT64_MAX;
      for (std::size_t k = 0; k < LANES; ++k)
        if (next[k] < lanes[k].uses.size() && lanes[k].first[next[k]] < earliest) {
          earliest = lanes[k].first[next[k]];
          from = k;
        }
      if (from == LANES) break;
      const Use& use = lanes[from].uses[next[from]++];
      const std::deque<Counts>& wide = lanes[from].wide;
      while (within.size() <= use.label())
        within.push_back(bounds.contains(labels[static_cast<std::uint32_t>(within.size())].day));
      if (!within[use.label()]) continue;
      if (use.file != file) {
        file = use.file;
        item.session = origins[file].session;
        item.project = origins[file].project;
      }
      if (use.label() != label_number) {
        label_number = use.label();
        const Labels::Label& label = labels[label_number];
        item.day = label.day;
        item.model = label.model;
        item.unpriced = label.unpriced;
      }
      const Counts c = counts_of(use, wide);
      item.timestamp_ms = use.timestamp_ms;
      item.input = c[0];
      item.output = c[1];
      item.cache_creation = c[2];
      item.cache_read = c[3];
      item.total = saturating::sum({item.input, item.output, item.cache_creation, item.cache_read});
      item.cost = use.cost;
      rows.add(item);
    }
    for (LaneUses& lane : lanes) lane = LaneUses{};
  }
};

// Reads the transcripts without the memo: each file is read on a worker into its records'
// readings, which each lane's de-duplicator takes file after file. The de-duplicators' tables
// go once every file is pushed. `all_read` (which must not throw) runs once every file has been
// read, while the last readings may still be being pushed.
template <class AllRead>
std::unique_ptr<Streamed> read_streamed(const std::vector<paths::Transcript>& files, const entry::ReadContext& context,
                                        AllRead&& all_read) {
  auto read = std::make_unique<Streamed>();
  read->origins.resize(files.size());
  std::array<dedup::Keeper, LANES> keepers;
  in_order(
      files.size(), LANES,
      [&](std::size_t i) { return read_transcript(files[i], i, read->origins[i], context, read->labels); },
      [&](std::size_t lane, std::size_t, LaneReadings readings) {
        push_readings(std::move(readings), keepers[lane], read->lanes[lane]);
      },
      all_read);
  return read;
}
std::unique_ptr<Streamed> read_streamed(const std::vector<paths::Transcript>& files,
                                        const entry::ReadContext& context) {
  return read_streamed(files, context, [] {});
}

// The report's bounds and what reading a transcript needs.
struct ClaudeRead {
  Bounds bounds;
  entry::ReadContext context;
};
std::expected<ClaudeRead, Error> claude_read(const Options& options) {
  auto bounds = Bounds::make(options);
  if (!bounds) return std::unexpected(bounds.error());
  entry::ReadContext context{bounds->tz, &pricing::embedded(), options.mode};
  return ClaudeRead{std::move(*bounds), context};
}

// Reads the transcripts and adds every kept entry of the selected days to the rows. What is
// returned holds the texts the rows refer to.
struct Claude {
  std::vector<memo::Entries> lists;
  std::unique_ptr<Streamed> streamed;
};
std::expected<Claude, Error> add_claude(const std::vector<paths::Transcript>& files, const Options& options,
                                        report::Builder& rows) {
  auto read = claude_read(options);
  if (!read) return std::unexpected(read.error());
  if (options.remember) return Claude{add_remembered(files, read->bounds, read->context, rows), {}};
  auto streamed = read_streamed(files, read->context);
  streamed->add_to(read->bounds, rows);
  return Claude{{}, std::move(streamed)};
}

}  // namespace

std::expected<report::Report, Error> make_report(const Options& options) {
  return make_report(options, paths::probe_file);
}

std::expected<report::Report, Error> make_report(const Options& options, const paths::ProbeFn& probe) {
  work::start_workers();
  work::Beside prices = pricing::build_embedded_beside();
  // Resolving the zone loads the time-zone database on first use (a walk of the system's zone
  // folder): it loads here while the logs' folders are walked, which needs no zone, and the
  // options are checked once it is there.
  work::Beside zone = work::beside([&options] {
    try {
      (void)Bounds::make(options);
    } catch (const std::exception&) {
      // The check itself reports anything that goes wrong.
    }
  });
  report::Builder rows;
  auto add_codex = [&](const codex::Events& events) {
    events.each([&](const report::Item& item) { rows.add(item); });
  };
  if (options.source == Source::Codex) {
    auto codex = codex::events(codex::homes(), options);
    if (!codex) return std::unexpected(codex.error());
    add_codex(*codex);
    return std::move(rows).finish();
  }
  // A Claude error ends the report before any Codex log is read: the data folders are checked
  // first, and the options before anything is read (both agents check them after walking their
  // folders); they are all that finding the transcripts can fail on.
  auto dirs = paths::claude_dirs();
  if (!dirs) return std::unexpected(dirs.error());
  if (options.source == Source::Claude) {
    auto files = claude_files(*dirs, options, probe);
    if (!files) return std::unexpected(files.error());
    auto claude = add_claude(*files, options, rows);
    if (!claude) return std::unexpected(claude.error());
    return std::move(rows).finish();
  }
  // Both agents; Codex records follow the Claude ones. A report without the memo reads the Codex
  // logs once every transcript is read, so that what the two readers hold adds up only while
  // the readings of the last transcripts are de-duplicated.
  if (!options.remember) {
    // The Codex homes are walked beside the Claude folders, on a thread of their own: the walk
    // holds a path per log, and takes its turns on one thread (a home's logs lie in a folder per
    // year).
    work::Task<std::vector<codex::File>> codex_listing =
        work::task([&] { return codex::logs_of(codex::homes(), options); });
    auto files = claude_files(*dirs, options, probe);
    if (!files) return std::unexpected(files.error());
    auto read = claude_read(options);
    if (!read) return std::unexpected(read.error());
    // The Codex logs are found and read beside, from the moment every transcript has been
    // read: the other workers are free by then, while one still de-duplicates the readings of
    // the last transcripts.
    using CodexRead = std::expected<codex::Events, Error>;
    auto read_codex = [&] { return codex::events(codex::homes(), options, codex_listing.get()); };
    std::optional<work::Task<CodexRead>> codex_reader;
    std::unique_ptr<Streamed> claude = read_streamed(*files, read->context, [&]() noexcept {
      try {
        codex_reader.emplace(work::task(read_codex));
      } catch (...) {
        // No memory to start it beside: it is read once the transcripts are pushed.
      }
    });
    // The Claude records become rows on one thread beside the Codex reading, which has the
    // other processors: the rows take them before any Codex record.
    work::Task<void> adding = work::task([&] {
      claude->add_to(read->bounds, rows);
      // The uses and the de-duplicator's tables lay in the heaps of the threads that read the
      // transcripts, where the Codex reader's threads would not reuse them: they go back to
      // the system.
      ::malloc_trim(0);
    });
    CodexRead codex = codex_reader ? codex_reader->get() : read_codex();
    adding.get();
    if (!codex) return std::unexpected(codex.error());
    add_codex(*codex);
    report::Report made = std::move(rows).finish();
    // What the rows were made of goes beside the caller's output: the rows hold copies of their
    // texts, and freeing thousands of paths, texts and parsed logs one by one takes a while.
    work::release_beside(std::move(claude));
    work::release_beside(std::move(*codex));
    work::release_beside(std::move(*files));
    return made;
  }
  // Through the memo the Codex logs are found and read beside the Claude transcripts (each has
  // its own memo), so that one's single-threaded steps (walking the folders, pruning,
  // de-duplicating) overlap the other's.
  auto codex_reader = work::task([&] { return codex::events(codex::homes(), options); });
  auto files = claude_files(*dirs, options, probe);
  auto claude =
      files ? add_claude(*files, options, rows) : std::expected<Claude, Error>(std::unexpected(files.error()));
  auto codex = codex_reader.get();
  if (!claude) return std::unexpected(claude.error());
  if (!codex) return std::unexpected(codex.error());
  add_codex(*codex);
  return std::move(rows).finish();
}

}  // namespace usage
