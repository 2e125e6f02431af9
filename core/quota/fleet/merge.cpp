#include "core/quota/fleet/merge.h"

#include <cmath>
#include <set>

#include "core/agents/table.h"
#include "core/quota/snapshot.h"

namespace quota::fleet::merge {

namespace {

using output::QuotaAccount;
using output::QuotaWindow;

bool valid(const Node& node) { return node.report && node.report->schema == 1; }

bool eligible(const QuotaAccount& a) { return !(agents::is(a.provider, agents::Id::claude) && !a.bound); }

std::optional<std::int64_t> corrected(const std::optional<std::string>& text, std::int64_t offset) {
  if (!text) return std::nullopt;
  auto t = output::parse_iso(*text);
  if (!t) return std::nullopt;
  return *t + offset;
}

// Absent counts as older than any present time.
bool later(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
  if (!a) return false;
  return !b || *a > *b;
}

struct Group {
  QuotaAccount representative;
  std::optional<std::int64_t> best;
  std::string source;
  std::vector<Chip> chips;
  std::map<std::string, std::pair<std::optional<std::int64_t>, QuotaWindow>> windows;
};

void add_windows(Group& g, const QuotaAccount& a, std::int64_t offset, const std::optional<std::int64_t>& f) {
  for (const QuotaWindow& w : a.windows) {
    std::optional<std::int64_t> at = corrected(w.observed_at, offset);
    if (!at) at = f;
    auto it = g.windows.find(w.label);
    if (it == g.windows.end())
      g.windows.emplace(w.label, std::pair{at, w});
    else if (later(at, it->second.first))
      it->second = {at, w};
  }
}

// This month's sessions of a node: only canonical session ids, only sound costs.
std::optional<snapshot::Snapshot> month_snapshot(const Node& node, const std::string& month) {
  if (!valid(node) || !node.report->usage || node.report->usage->month != month) return std::nullopt;
  snapshot::Snapshot s = node.report->usage->sessions;
  for (auto* list : {&s.claude, &s.codex}) {
    std::erase_if(*list, [](const snapshot::Sess& x) {
      return !x.session.starts_with("uuid:") && !x.session.starts_with("unknown:");
    });
    for (auto& sess : *list)
      for (auto& [model, counts] : sess.models)
        if (counts.cost && !(std::isfinite(*counts.cost) && *counts.cost >= 0)) counts.cost.reset();
  }
  return s;
}

double cents(double v) { return std::round(v * 100.0) / 100.0; }

// One machine's view of an account: the lowest share left of its windows still running, and how
// old its copy is (`f`: when it was fetched, on this Mac's clock).
Chip chip_of(const Node& node, const QuotaAccount& a, const std::map<std::string, std::string>& majorities,
             std::int64_t now, const std::optional<std::int64_t>& f) {
  Chip chip;
  chip.machine = node.id;
  chip.alias = a.name;
  chip.active = a.active;
  if (a.active && a.acct) {
    auto m = majorities.find(a.provider);
    chip.different = m == majorities.end() || m->second != *a.acct;
  }
  for (const QuotaWindow& w : a.windows) {
    if (!w.left || !std::isfinite(*w.left)) continue;
    if (w.resets_at) {
      auto r = output::parse_iso(*w.resets_at);
      if (r && *r <= now) continue;
    }
    if (!chip.pct_left || *w.left < *chip.pct_left) chip.pct_left = w.left;
  }
  if (f) chip.age_secs = std::max<std::int64_t>(0, now - *f);
  return chip;
}

// The accounts of every machine, one group per (provider, account) in the order first seen; the
// freshest copy represents the group.
std::vector<Group> group_accounts(const std::vector<Node>& nodes, const std::map<std::string, std::string>& majorities,
                                  std::int64_t now) {
  std::vector<Group> groups;
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const Node& node : nodes) {
    if (!valid(node)) continue;
    for (const QuotaAccount& a : node.report->accounts) {
      if (!eligible(a)) continue;
      std::string identity = a.acct ? *a.acct : node.id + "/" + a.name;
      std::optional<std::int64_t> f = corrected(a.fetched_at, node.offset);
      Chip chip = chip_of(node, a, majorities, now, f);

      auto [it, fresh] = index.try_emplace({a.provider, identity}, groups.size());
      if (fresh) {
        Group g;
        g.representative = a;
        g.best = f;
        g.source = node.id;
        g.chips.push_back(std::move(chip));
        add_windows(g, a, node.offset, f);
        groups.push_back(std::move(g));
        continue;
      }
      Group& g = groups[it->second];
      g.chips.push_back(std::move(chip));
      if (f && (!g.best || *g.best < *f)) {
        g.representative = a;
        g.best = f;
        g.source = node.id;
      }
      add_windows(g, a, node.offset, f);
    }
  }
  return groups;
}

// A group as the fleet shows it: the freshest window of each label, windows past their reset
// without a share left, active where any machine has it active, stale by the freshest copy's age.
FleetAccount fleet_account(Group&& g, std::int64_t now) {
  FleetAccount out;
  out.account = std::move(g.representative);
  out.account.fetched_at = g.best ? output::iso(*g.best) : std::nullopt;
  out.account.windows.clear();
  for (auto& [label, entry] : g.windows) {
    QuotaWindow w = entry.second;
    w.observed_at = entry.first ? output::iso(*entry.first) : std::nullopt;
    if (w.resets_at) {
      auto r = output::parse_iso(*w.resets_at);
      if (r && now >= *r) w.left.reset();
    }
    out.account.windows.push_back(std::move(w));
  }
  bool active = false;
  for (const Chip& c : g.chips) active = active || c.active;
  out.account.active = active;
  auto& state = out.account.state;
  using Kind = output::State::Kind;
  if ((state.kind == Kind::Ok || state.kind == Kind::Stale) && g.best) {
    std::int64_t age = now - *g.best;
    if (age >= 301) {
      state = output::State{Kind::Stale, age, {}};
      out.account.note = output::stale_note(age);
    } else {
      state = output::State{Kind::Ok, 0, {}};
      out.account.note.clear();
    }
  }
  out.machines = std::move(g.chips);
  out.source = std::move(g.source);
  return out;
}

struct CursorCost {
  std::int64_t at;
  double cost;
};

// What the machines bring to the month's total: their sessions, the latest Cursor cost of each
// account, and whether some machine's part is missing.
struct MonthParts {
  std::vector<std::pair<std::string, snapshot::Snapshot>> month_list;
  bool incomplete = false;
  std::map<std::string, CursorCost> cursor;
};

// A machine's Cursor cost counts once per active account (else per machine): the latest report's.
void add_cursor_cost(const Node& node, std::map<std::string, CursorCost>& cursor) {
  const auto& report = *node.report;
  if (auto c = report.monthly_costs.cursor; c && std::isfinite(*c) && *c >= 0) {
    std::string key = node.id;
    for (const QuotaAccount& a : report.accounts) {
      if (agents::is(a.provider, agents::Id::cursor) && a.active) {
        if (a.acct) key = *a.acct;
        break;
      }
    }
    std::int64_t at = output::parse_iso(report.generated_at).value_or(0) + node.offset;
    auto it = cursor.find(key);
    if (it == cursor.end() || at > it->second.at) cursor[key] = CursorCost{at, *c};
  }
}

// One machine's entry, with its own month's costs; its part of the total goes to `parts`.
FleetMachine fleet_machine(const Node& node, bool first, const std::string& month, std::int64_t now,
                           MonthParts& parts) {
  FleetMachine m;
  m.id = node.id;
  m.label = node.label;
  m.local = first && !node.profile;
  m.profile = node.profile;
  m.status = node.status;
  if (valid(node) && node.report->machine) m.version = node.report->machine->version;
  if (node.received_at) {
    m.seen_at = output::iso(*node.received_at);
    m.age_secs = std::max<std::int64_t>(0, now - *node.received_at);
  }
  auto snap = month_snapshot(node, month);
  if (snap) {
    snapshot::Merged own = snapshot::merge({{node.id, *snap}});
    m.costs.claude = own.claude;
    m.costs.codex = own.codex;
    parts.month_list.emplace_back(node.id, std::move(*snap));
  } else {
    parts.incomplete = true;
  }
  if (node.status != Status::Ok) parts.incomplete = true;
  if (valid(node)) {
    m.costs.cursor = node.report->monthly_costs.cursor;
    add_cursor_cost(node, parts.cursor);
  }
  return m;
}

// The month's total over the machines: sessions merged, Cursor costs summed, rounded to cents.
FleetTotal month_total(const MonthParts& parts) {
  FleetTotal total;
  snapshot::Merged all = snapshot::merge(parts.month_list);
  total.costs.claude = all.claude;
  total.costs.codex = all.codex;
  total.note = all.note;
  if (!parts.cursor.empty()) {
    double sum = 0;
    for (const auto& [key, c] : parts.cursor) sum += c.cost;
    total.costs.cursor = sum;
  }
  const auto& costs = total.costs;
  if (costs.claude || costs.codex || costs.cursor)
    total.total = cents(costs.claude.value_or(0) + costs.codex.value_or(0) + costs.cursor.value_or(0));
  total.incomplete = parts.incomplete;
  return total;
}

}  // namespace

std::map<std::string, std::string> majority(const std::vector<Node>& nodes) {
  std::map<std::pair<std::string, std::string>, int> votes;
  std::set<std::pair<std::string, std::string>> here;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!valid(nodes[i])) continue;
    for (const QuotaAccount& a : nodes[i].report->accounts) {
      if (!eligible(a) || !a.active || !a.acct) continue;
      ++votes[{a.provider, *a.acct}];
      if (i == 0) here.insert({a.provider, *a.acct});
    }
  }
  std::map<std::string, std::string> out;
  std::map<std::string, std::pair<int, bool>> best;  // provider -> (votes, on this Mac)
  // Votes are visited in byte order of acct, so a later equal candidate sorts last and wins ties.
  for (const auto& [key, n] : votes) {
    const auto& [provider, acct] = key;
    bool local = here.contains(key);
    auto it = best.find(provider);
    if (it == best.end() || n > it->second.first || (n == it->second.first && (local || !it->second.second))) {
      best[provider] = {n, local};
      out[provider] = acct;
    }
  }
  return out;
}

Fleet merge(const std::vector<Node>& nodes, const std::string& month, std::int64_t now) {
  Fleet fleet;
  fleet.generated_at = output::iso(now).value_or("");
  fleet.month = month;
  const auto majorities = majority(nodes);

  for (Group& g : group_accounts(nodes, majorities, now)) fleet.accounts.push_back(fleet_account(std::move(g), now));

  MonthParts parts;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    fleet.machines.push_back(fleet_machine(nodes[i], i == 0, month, now, parts));
  fleet.total = month_total(parts);
  return fleet;
}

}  // namespace quota::fleet::merge
