#include "insights/counts.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "insights/cache_json.h"
#include "insights/common.h"
#include "insights/scan_json.h"
#include "usage/dedup.h"
#include "usage/paths.h"
#include "usage/pricing.h"

namespace insights::counts {

namespace {

constexpr std::int64_t QUARTER_MS = 900000;

std::int64_t quarter_of(std::int64_t ms) {
  std::int64_t q = floor_div(ms, QUARTER_MS);
  return 2 * q + (ms != q * QUARTER_MS ? 1 : 0);
}

void write_opt(std::string& out, const std::optional<std::uint32_t>& v) {
  if (v) json::u64(out, *v);
  else out += "null";
}

void write_opt(std::string& out, const std::optional<std::int64_t>& v) {
  if (v) json::i64(out, *v);
  else out += "null";
}

constexpr std::size_t ROW_FIELDS = 18;

void write_row(std::string& out, const Row& r) {
  out += '[';
  json::u64(out, r.member);
  out += ',';
  json::i64(out, r.quarter);
  out += ',';
  write_opt(out, r.model);
  out += ',';
  write_opt(out, r.unpriced);
  for (std::int64_t t : {r.first_ms, r.min_ms, r.max_ms}) {
    out += ',';
    json::i64(out, t);
  }
  for (std::uint64_t n : {r.tokens.input, r.tokens.output, r.tokens.cache_creation, r.tokens.cache_read,
                          r.tokens.total, r.requests}) {
    out += ',';
    json::u64(out, n);
  }
  for (std::uint64_t limb : r.cost.limbs()) {
    out += ',';
    json::u64(out, limb);
  }
  out += ',';
  json::u64(out, r.cost.special());
  out += ']';
}

bool read_row(json::element e, Row& r) {
  simdjson::dom::array a;
  if (e.get_array().get(a) || a.size() != ROW_FIELDS) return false;
  auto at = a.begin();
  std::array<std::uint64_t, 4> limbs{};
  std::uint8_t special = 0;
  bool ok = json::get(*at, r.member) && json::get(*++at, r.quarter) && json::get(*++at, r.model) && json::get(*++at, r.unpriced) &&
            json::get(*++at, r.first_ms) && json::get(*++at, r.min_ms) && json::get(*++at, r.max_ms) &&
            json::get(*++at, r.tokens.input) && json::get(*++at, r.tokens.output) &&
            json::get(*++at, r.tokens.cache_creation) && json::get(*++at, r.tokens.cache_read) &&
            json::get(*++at, r.tokens.total) && json::get(*++at, r.requests) && json::get(*++at, limbs[0]) &&
            json::get(*++at, limbs[1]) && json::get(*++at, limbs[2]) && json::get(*++at, limbs[3]) &&
            json::get(*++at, special);
  if (!ok || special > 7) return false;
  r.cost = usage::cost::Sum::of(limbs, special);
  return true;
}

}  // namespace

// The compact form kept in a counts file's "fold" member.
void write_json(std::string& out, const Counts& c) {
  out += "{\"prices\":";
  json::u64(out, c.prices);
  out += ",\"names\":";
  json::array(out, c.names, json::str);
  out += ",\"messages\":";
  json::array(out, c.messages, json::u64);
  out += ",\"rows\":";
  json::array(out, c.rows, write_row);
  out += ",\"latest\":";
  write_opt(out, c.latest);
  out += ",\"earliest\":";
  write_opt(out, c.earliest);
  out += ",\"beh\":";
  scan::write_json(out, c.beh);
  out += '}';
}

bool read_json(json::element e, Counts& c) {
  bool ok = json::object(e, {"prices", "names", "messages", "rows", "latest", "earliest", "beh"}, json::all(7),
                         [&](std::size_t i, json::element x) {
                           switch (i) {
                             case 0: return json::get(x, c.prices);
                             case 1: return json::list(x, c.names, [](json::element y, std::string& s) { return json::get(y, s); });
                             case 2:
                               return json::list(x, c.messages,
                                                 [](json::element y, std::uint64_t& h) { return json::get(y, h); });
                             case 3: return json::list(x, c.rows, read_row);
                             case 4: return json::get(x, c.latest);
                             case 5: return json::get(x, c.earliest);
                             default: return scan::read_json(x, c.beh);
                           }
                         });
  if (!ok) return false;
  // A row naming a text the file does not hold makes the record unusable.
  for (const Row& r : c.rows)
    if ((r.model && *r.model >= c.names.size()) || (r.unpriced && *r.unpriced >= c.names.size())) return false;
  return true;
}

namespace {

// Adds the kept entries, in order, to the rows of `c`; `member_of` names each entry's member.
template <class MemberOf>
void add_rows(Counts& c, const std::vector<const usage::entry::Entry*>& kept, MemberOf&& member_of) {
  std::map<std::string_view, std::uint32_t> name_of;
  auto name = [&](std::optional<std::string_view> text) -> std::optional<std::uint32_t> {
    if (!text) return std::nullopt;
    auto [at, added] = name_of.try_emplace(*text, static_cast<std::uint32_t>(c.names.size()));
    if (added) c.names.emplace_back(*text);
    return at->second;
  };
  std::map<std::tuple<std::uint32_t, std::int64_t, std::optional<std::uint32_t>, std::optional<std::uint32_t>>,
           std::size_t>
      row_of;
  for (const usage::entry::Entry* e : kept) {
    usage::report::Item it = usage::report::Item::from(*e);
    auto model = name(it.model);
    auto unpriced = name(it.unpriced);
    std::uint32_t member = member_of(e);
    std::int64_t quarter = quarter_of(it.timestamp_ms);
    auto [at, added] = row_of.try_emplace({member, quarter, model, unpriced}, c.rows.size());
    if (added) {
      Row r;
      r.member = member;
      r.quarter = quarter;
      r.model = model;
      r.unpriced = unpriced;
      r.first_ms = r.min_ms = r.max_ms = it.timestamp_ms;
      c.rows.push_back(r);
    }
    Row& r = c.rows[at->second];
    r.min_ms = std::min(r.min_ms, it.timestamp_ms);
    r.max_ms = std::max(r.max_ms, it.timestamp_ms);
    r.tokens.input += it.input;
    r.tokens.output += it.output;
    r.tokens.cache_creation += it.cache_creation;
    r.tokens.cache_read += it.cache_read;
    r.tokens.total += it.total;
    r.cost.add(it.cost);
    r.requests += 1;
  }
}

}  // namespace

std::uint64_t prices() {
  static const std::uint64_t fingerprint = hash(usage::pricing::embedded_document());
  return fingerprint;
}

Counts of(const scan::ClaudeFold& fold, const usage::entry::Entries& entries) {
  Counts c;
  c.prices = prices();
  for (const scan::Rec& r : fold.usage)
    if (r.message_hash) c.messages.push_back(*r.message_hash);
  std::sort(c.messages.begin(), c.messages.end());
  c.messages.erase(std::unique(c.messages.begin(), c.messages.end()), c.messages.end());
  c.latest = fold.latest();
  c.earliest = fold.earliest();
  c.beh = fold.beh;

  usage::dedup::Dedup dedup;
  dedup.reserve(entries.entries.size());
  for (const usage::entry::Entry& e : entries.entries) dedup.push(e);
  add_rows(c, std::move(dedup).into_entries(), [](const usage::entry::Entry*) { return 0u; });
  return c;
}

Counts group(const std::vector<const usage::entry::Entries*>& members) {
  Counts c;
  c.prices = prices();
  // Each member's entries lie in one block: an entry's member is the block holding it.
  std::vector<std::pair<std::uintptr_t, std::uint32_t>> starts;
  for (std::uint32_t i = 0; i < members.size(); ++i)
    if (!members[i]->entries.empty())
      starts.emplace_back(reinterpret_cast<std::uintptr_t>(members[i]->entries.data()), i);
  std::sort(starts.begin(), starts.end());
  add_rows(c, usage::dedup::dedup_all(members), [&](const usage::entry::Entry* e) {
    auto after = std::upper_bound(starts.begin(), starts.end(),
                                  std::make_pair(reinterpret_cast<std::uintptr_t>(e), UINT32_MAX));
    return std::prev(after)->second;
  });
  return c;
}

GroupKey group_key(const std::vector<std::pair<std::string, cache::Stamp>>& members) {
  GroupKey g{"group", "group"};
  for (const auto& [text, st] : members) {
    g.name += '\n';
    g.name += text;
    g.key += '\n';
    g.key += text;
    g.key += '\n';
    g.key += std::to_string(st.mtime);
    g.key += ' ';
    g.key += std::to_string(st.size);
  }
  return g;
}

void parts(const Counts& c, const std::vector<const usage::paths::Transcript*>& members, const usage::Zone& zone,
           const usage::Bounds& bounds, std::vector<fold::Part>& out) {
  std::int64_t memo_quarter = INT64_MIN;
  std::string day;
  for (const Row& r : c.rows) {
    // Every item of a row shares its quarter hour, and so its day in any zone.
    std::int64_t q = floor_div(r.first_ms, QUARTER_MS);
    if (q != memo_quarter) {
      memo_quarter = q;
      auto l = local(zone, r.first_ms);
      day = l ? usage::day_key(l->day) : std::string();
    }
    if (!bounds.contains(day) || r.member >= members.size()) continue;
    const usage::paths::Transcript& t = *members[r.member];
    fold::Part p;
    p.day = day;
    if (r.model) p.model = c.names[*r.model];
    if (r.unpriced) p.unpriced = c.names[*r.unpriced];
    p.provider = "claude";
    p.session = &t.session;
    p.project = &t.project;
    p.first_ms = r.first_ms;
    p.min_ms = r.min_ms;
    p.max_ms = r.max_ms;
    p.tokens = r.tokens;
    p.cost = r.cost;
    p.requests = r.requests;
    out.push_back(std::move(p));
  }
}

std::shared_ptr<const Counts> load(const cache::Store& store, std::string_view text, const cache::Stamp& st,
                                   std::string_view kind, std::string_view name) {
  std::optional<std::string> bytes = store.read(name.empty() ? text : name, kind);
  if (!bytes) return nullptr;
  std::optional<Counts> c = cache::decode<Counts>(*bytes, text, st, VERSION);
  // Costs reckoned with another price table are reckoned again.
  if (!c || c->prices != prices()) return nullptr;
  return std::make_shared<const Counts>(std::move(*c));
}

void save(const cache::Store& store, std::string_view text, const cache::Stamp& st, const Counts& c,
          std::string_view kind, std::string_view name) {
  store.write(name.empty() ? text : name, cache::encode(text, st, c, VERSION), kind);
}

}  // namespace insights::counts
