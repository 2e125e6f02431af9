#include "usage/report.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <thread>

#include "usage/codex/codex.h"
#include "usage/dedup.h"
#include "usage/entry.h"
#include "usage/memo.h"
#include "usage/par_map.h"
#include "usage/paths.h"
#include "usage/pricing.h"
#include "usage/report_json.h"

namespace usage::report {
namespace {

// A key that sorts doubles in IEEE total order.
std::int64_t total_order(double v) {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

void add_tokens(Tokens& t, const Item& item) {
  t.input += item.input;
  t.output += item.output;
  t.cache_creation += item.cache_creation;
  t.cache_read += item.cache_read;
  t.total += item.total;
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
  item.session = e.session;
  item.project = e.project;
  item.timestamp_ms = e.timestamp_ms;
  const auto& u = e.usage;
  item.input = u.input_tokens;
  item.output = u.output_tokens;
  item.cache_read = u.cache_read_input_tokens;
  item.cache_creation = u.cache_write_tokens();
  item.total = item.input + item.output + item.cache_creation + item.cache_read;
  item.cost = e.cost;
  return item;
}

void Acc::add(const Item& item) {
  first_ms = std::min(first_ms, item.timestamp_ms);
  last_ms = std::max(last_ms, item.timestamp_ms);
  add_tokens(tokens, item);
  cost += item.cost;
  if (!item.model) return;
  if (std::find(models.begin(), models.end(), *item.model) == models.end())
    models.emplace_back(*item.model);
  auto& [t, c] = per_model[*item.model];
  add_tokens(t, item);
  c += item.cost;
}

std::vector<ModelBreakdown> Acc::breakdowns() {
  std::vector<ModelBreakdown> out;
  out.reserve(per_model.size());
  for (auto& [name, sums] : per_model)
    out.push_back(ModelBreakdown{std::string(name), sums.first, sums.second});
  per_model.clear();
  std::sort(out.begin(), out.end(), [](const ModelBreakdown& a, const ModelBreakdown& b) {
    auto ca = total_order(a.cost), cb = total_order(b.cost);
    if (ca != cb) return ca > cb;
    return a.model_name < b.model_name;
  });
  return out;
}

Report build(std::vector<Item> items) {
  std::unordered_map<SessionKey, std::pair<std::size_t, Acc>, SessionKeyHash> sessions;
  std::vector<const Item*> session_first;  // an item of each session, for its texts
  std::map<std::string, Acc> days;
  Report report;
  std::set<std::string> unpriced;
  // Items of one file come together and mostly share their session and day, so the rows of
  // the previous item are tried before the tables (whose entries stay put as they grow).
  const Item* previous = nullptr;
  Acc* session_acc = nullptr;
  Acc* day_acc = nullptr;
  for (const Item& item : items) {
    bool same_session = previous != nullptr && item.session == previous->session &&
                        item.project == previous->project && item.provider == previous->provider;
    if (!same_session) {
      SessionKey key{item.provider, *item.project, *item.session};
      auto [it, inserted] = sessions.try_emplace(key, session_first.size(), Acc{});
      if (inserted) session_first.push_back(&item);
      session_acc = &it->second.second;
    }
    session_acc->add(item);
    if (previous == nullptr || item.day != previous->day) day_acc = &days[item.day];
    day_acc->add(item);
    previous = &item;
    Tokens& t = report.totals.tokens;
    t.input += item.input;
    t.output += item.output;
    t.cache_creation += item.cache_creation;
    t.cache_read += item.cache_read;
    t.total += item.total;
    report.totals.total_cost += item.cost;
    if (item.unpriced) unpriced.emplace(*item.unpriced);
  }
  for (auto& [key, value] : sessions) {
    Acc& acc = value.second;
    if (acc.tokens.total == 0) continue;
    const Item& first = *session_first[value.first];
    SessionRow row;
    row.provider = std::string(first.provider);
    row.session_id = *first.session;
    row.project_path = *first.project;
    row.tokens = acc.tokens;
    row.total_cost = acc.cost;
    row.first_activity = iso(acc.first_ms);
    row.last_activity = iso(acc.last_ms);
    row.models_used = std::move(acc.models);
    row.model_breakdowns = acc.breakdowns();
    report.sessions.push_back(std::move(row));
  }
  std::stable_sort(report.sessions.begin(), report.sessions.end(),
                   [](const SessionRow& a, const SessionRow& b) {
                     auto ca = total_order(a.total_cost), cb = total_order(b.total_cost);
                     if (ca != cb) return ca > cb;
                     return a.session_id < b.session_id;
                   });
  for (auto& [day, acc] : days) {
    if (acc.tokens.total == 0) continue;
    DayRow row;
    row.date = day;
    row.tokens = acc.tokens;
    row.total_cost = acc.cost;
    row.models_used = std::move(acc.models);
    row.model_breakdowns = acc.breakdowns();
    report.daily.push_back(std::move(row));
  }
  report.totals.unpriced_models.assign(unpriced.begin(), unpriced.end());
  return report;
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
  char buf[48];
  int n;
  if (d.year >= 0 && d.year <= 9999)
    n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", d.year,
                      d.month, d.day, static_cast<long long>(rest / 3600),
                      static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60),
                      static_cast<long long>(millis));
  else
    n = std::snprintf(buf, sizeof buf, "%+05d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", d.year,
                      d.month, d.day, static_cast<long long>(rest / 3600),
                      static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60),
                      static_cast<long long>(millis));
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

void put_tokens(jsonio::Json& o, const Tokens& t) {
  o["inputTokens"] = t.input;
  o["outputTokens"] = t.output;
  o["cacheCreationTokens"] = t.cache_creation;
  o["cacheReadTokens"] = t.cache_read;
  o["totalTokens"] = t.total;
}

std::expected<Tokens, std::string> tokens_from_json(const jsonio::Json& o) {
  if (!o.is_object()) return std::unexpected("invalid type: expected an object");
  Tokens t;
  std::pair<const char*, std::uint64_t*> fields[] = {{"inputTokens", &t.input},
                                                     {"outputTokens", &t.output},
                                                     {"cacheCreationTokens", &t.cache_creation},
                                                     {"cacheReadTokens", &t.cache_read},
                                                     {"totalTokens", &t.total}};
  for (auto [key, target] : fields) {
    auto it = o.find(key);
    if (it == o.end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (!it->is_number_unsigned())
      return std::unexpected(std::string("invalid type for `") + key + "`: expected u64");
    *target = it->get<std::uint64_t>();
  }
  return t;
}

namespace {

jsonio::Json breakdowns_json(const std::vector<ModelBreakdown>& list) {
  jsonio::Json arr = jsonio::Json::array();
  for (const auto& b : list) {
    jsonio::Json o = jsonio::Json::object();
    o["modelName"] = b.model_name;
    put_tokens(o, b.tokens);
    o["cost"] = b.cost;
    arr.push_back(std::move(o));
  }
  return arr;
}

jsonio::Json texts(const std::vector<std::string>& list) {
  jsonio::Json arr = jsonio::Json::array();
  for (const auto& s : list) arr.push_back(s);
  return arr;
}

}  // namespace

jsonio::Json to_json_value(const Report& r) {
  jsonio::Json sessions = jsonio::Json::array();
  for (const auto& s : r.sessions) {
    jsonio::Json o = jsonio::Json::object();
    o["provider"] = s.provider;
    o["sessionId"] = s.session_id;
    o["projectPath"] = s.project_path;
    put_tokens(o, s.tokens);
    o["totalCost"] = s.total_cost;
    o["firstActivity"] = s.first_activity;
    o["lastActivity"] = s.last_activity;
    o["modelsUsed"] = texts(s.models_used);
    o["modelBreakdowns"] = breakdowns_json(s.model_breakdowns);
    sessions.push_back(std::move(o));
  }
  jsonio::Json daily = jsonio::Json::array();
  for (const auto& d : r.daily) {
    jsonio::Json o = jsonio::Json::object();
    o["date"] = d.date;
    put_tokens(o, d.tokens);
    o["totalCost"] = d.total_cost;
    o["modelsUsed"] = texts(d.models_used);
    o["modelBreakdowns"] = breakdowns_json(d.model_breakdowns);
    daily.push_back(std::move(o));
  }
  jsonio::Json totals = jsonio::Json::object();
  put_tokens(totals, r.totals.tokens);
  totals["totalCost"] = r.totals.total_cost;
  totals["unpricedModels"] = texts(r.totals.unpriced_models);
  jsonio::Json doc = jsonio::Json::object();
  doc["sessions"] = std::move(sessions);
  doc["daily"] = std::move(daily);
  doc["totals"] = std::move(totals);
  return doc;
}

namespace {

// Writes the report's pretty JSON straight into one text, in exactly the form `jsonio::pretty`
// gives its tree (two-space indent, members in declaration order) without building the tree.
// Texts and numbers go through the library's own serializer, so escaping, the replacement of
// invalid UTF-8 and the float form stay the same.
class Writer {
 public:
  explicit Writer(std::string& out)
      : out_(out),
        scalar_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                nlohmann::ordered_json::error_handler_t::replace) {}

  void open(char bracket) {
    out_ += bracket;
    depth_ += 2;
    first_ = true;
  }
  // Closes an object or array; an empty one stays on its opening line.
  void close(char bracket) {
    depth_ -= 2;
    if (!first_) newline();
    out_ += bracket;
    first_ = false;
  }
  void key(std::string_view name) {
    element();
    out_ += '"';
    out_ += name;  // member names are plain ASCII
    out_ += "\": ";
  }
  // Starts an array element.
  void element() {
    if (!first_) out_ += ',';
    first_ = false;
    newline();
  }
  void text(const std::string& value) { scalar_.dump(jsonio::Json(value), false, false, 0); }
  void number(double value) { scalar_.dump(jsonio::Json(value), false, false, 0); }
  void number(std::uint64_t value) {
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    out_.append(buf, end);
  }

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
  void newline() {
    out_ += '\n';
    out_.append(depth_, ' ');
  }

  std::string& out_;
  nlohmann::detail::serializer<jsonio::Json> scalar_;
  std::size_t depth_ = 0;
  bool first_ = true;
};

}  // namespace

std::string to_json(const Report& r) {
  std::string out;
  // About 1.2 kB per session row; reserving up front saves regrowing a large text.
  out.reserve(1024 + 1280 * r.sessions.size() + 640 * r.daily.size());
  Writer w(out);
  w.open('{');
  w.key("sessions");
  w.open('[');
  for (const auto& s : r.sessions) {
    w.element();
    w.open('{');
    w.member("provider", s.provider);
    w.member("sessionId", s.session_id);
    w.member("projectPath", s.project_path);
    w.tokens(s.tokens);
    w.member("totalCost", s.total_cost);
    w.member("firstActivity", s.first_activity);
    w.member("lastActivity", s.last_activity);
    w.texts("modelsUsed", s.models_used);
    w.breakdowns(s.model_breakdowns);
    w.close('}');
  }
  w.close(']');
  w.key("daily");
  w.open('[');
  for (const auto& d : r.daily) {
    w.element();
    w.open('{');
    w.member("date", d.date);
    w.tokens(d.tokens);
    w.member("totalCost", d.total_cost);
    w.texts("modelsUsed", d.models_used);
    w.breakdowns(d.model_breakdowns);
    w.close('}');
  }
  w.close(']');
  w.key("totals");
  w.open('{');
  w.tokens(r.totals.tokens);
  w.member("totalCost", r.totals.total_cost);
  w.texts("unpricedModels", r.totals.unpriced_models);
  w.close('}');
  w.close('}');
  return out;
}

}  // namespace usage::report

namespace usage {

namespace {

// The transcripts of a report: finding them is where a Claude report can fail.
std::expected<std::vector<paths::Transcript>, Error> claude_transcripts(const Options& options) {
  auto dirs = paths::claude_dirs();
  if (!dirs) return std::unexpected(dirs.error());
  return claude_files(*dirs, options);
}

std::expected<std::vector<report::Item>, Error> claude_items(
    const std::vector<paths::Transcript>& files, const Options& options) {
  auto bounds = Bounds::make(options);
  if (!bounds) return std::unexpected(bounds.error());
  entry::ReadContext context{bounds->tz, &pricing::embedded(), options.mode};
  auto lists = par_map(files, [&](const paths::Transcript& t) {
    return memo::read_file(t, context);
  });
  std::vector<const entry::Entries*> parts;
  parts.reserve(lists.size());
  for (const auto& list : lists) parts.push_back(list.get());
  auto kept = dedup::dedup_all(parts);
  std::vector<const entry::Entry*> selected;
  selected.reserve(kept.size());
  for (const entry::Entry* e : kept)
    if (bounds->contains(e->day)) selected.push_back(e);
  // Items are made on all cores, each worker filling its own stretch of the list.
  std::vector<report::Item> items(selected.size());
  const std::size_t stretch = 4096;
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < selected.size(); at += stretch) starts.push_back(at);
  par_map(starts, [&](std::size_t at) {
    for (std::size_t i = at; i < std::min(at + stretch, selected.size()); ++i)
      items[i] = report::Item::from(*selected[i]);
    return 0;
  });
  std::vector<std::filesystem::path> read;
  read.reserve(files.size());
  for (const auto& t : files) read.push_back(t.path);
  memo::evict(read);
  return items;
}

}  // namespace

std::expected<report::Report, Error> make_report(const Options& options) {
  using Items = std::expected<std::vector<report::Item>, Error>;
  std::vector<report::Item> items;
  if (options.source == Source::Codex) {
    auto codex = codex::items(codex::homes(), options);
    if (!codex) return std::unexpected(codex.error());
    return report::build(std::move(*codex));
  }
  // A Claude error ends the report before any Codex log is read.
  auto files = claude_transcripts(options);
  if (!files) return std::unexpected(files.error());
  if (options.source == Source::Claude) {
    auto claude = claude_items(*files, options);
    if (!claude) return std::unexpected(claude.error());
    return report::build(std::move(*claude));
  }
  // Both agents: the Codex logs are read beside the Claude transcripts (each has its own memo
  // and workers), so that one's single-threaded steps overlap the other's reading.
  std::optional<Items> codex;
  std::exception_ptr codex_failure;
  {
    std::jthread codex_reader([&] {
      try {
        codex = codex::items(codex::homes(), options);
      } catch (...) {
        codex_failure = std::current_exception();
      }
    });
    auto claude = claude_items(*files, options);
    codex_reader.join();
    if (codex_failure) std::rethrow_exception(codex_failure);
    if (!claude) return std::unexpected(claude.error());
    items = std::move(*claude);
  }
  if (!*codex) return std::unexpected(codex->error());
  items.reserve(items.size() + (*codex)->size());
  for (auto& item : **codex) items.push_back(std::move(item));
  return report::build(std::move(items));
}

}  // namespace usage
