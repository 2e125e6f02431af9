#include "core/insights/patterns.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/insights/common.h"
#include "core/saturating.h"

namespace insights::patterns {

using saturating::plus;

PatternsRaw collect(const std::vector<Input>& inputs, std::int64_t since, std::int64_t until) {
  PatternsRaw out;
  std::unordered_set<std::uint64_t> all_files;
  auto in_range = [&](std::int64_t t) { return since <= t && t < until; };
  for (const Input& in : inputs) {
    const scan::Behaviour& b = *in.behaviour;
    std::vector<std::int64_t> prompts;
    for (std::int64_t t : b.prompts)
      if (in_range(t)) prompts.push_back(t);
    if (b.child) {
      if (!prompts.empty() || (b.last_ms && in_range(*b.last_ms))) out.excluded_sessions += 1;
      continue;
    }
    if (prompts.empty()) continue;
    std::sort(prompts.begin(), prompts.end());
    std::int64_t last = prompts.back();
    std::int64_t end = (b.last_ms && *b.last_ms < until) ? std::max(*b.last_ms, last) : last;
    std::int64_t active = 0;
    for (std::size_t i = 1; i < prompts.size(); ++i) active += std::min(prompts[i] - prompts[i - 1], PAUSE_CAP_MS);
    active += std::min(std::max<std::int64_t>(end - last, 0), PAUSE_CAP_MS);
    if (!representable(prompts.front())) continue;
    SessionPattern row;
    row.provider = std::string(in.provider);
    row.id = std::string(in.id);
    row.project = b.cwd ? *b.cwd : "?";
    row.start_ms = prompts.front();
    row.end_ms = end;
    row.active_hours = static_cast<double>(active) / 3600000.0;
    row.prompts = prompts.size();
    std::unordered_set<std::uint64_t> files;
    for (const scan::Activity& a : b.activity) {
      if (!in_range(a.ts)) continue;
      row.interrupts = plus(row.interrupts, a.interrupts);
      row.tool_calls = plus(row.tool_calls, a.tool_calls);
      row.tool_errors = plus(row.tool_errors, a.tool_errors);
      row.edits = plus(row.edits, a.edits);
      files.insert(a.files.begin(), a.files.end());
    }
    row.files_touched = files.size();
    all_files.insert(files.begin(), files.end());
    out.sessions.push_back(RawSession{std::move(row), std::move(prompts)});
  }
  out.files_touched = all_files.size();
  return out;
}

void PatternsRaw::merge(PatternsRaw other) {
  excluded_sessions = plus(excluded_sessions, other.excluded_sessions);
  files_touched = plus(files_touched, other.files_touched);
  std::set<std::pair<std::string, std::string>> have;
  for (const RawSession& s : sessions) have.emplace(s.row.provider, s.row.id);
  for (RawSession& s : other.sessions)
    if (!have.contains({s.row.provider, s.row.id})) sessions.push_back(std::move(s));
}

namespace {

// A day's prompts, each at its instant with its session's project's number.
using Prompts = std::vector<std::pair<std::int64_t, std::uint32_t>>;

// What going through the sessions' prompts once gives: the projects by number (numbered in the
// order of their texts, so that prompts sort by their session's project as they would by its
// text), what each project gathers, and the prompts and sessions of each day (days counted from
// the epoch in the zone).
struct Tally {
  std::vector<std::string_view> texts;  // a project's number is its place
  struct Of {
    std::uint64_t sessions = 0;
    double hours = 0;
    std::vector<std::int64_t> days;  // of its sessions' prompts, each session's once
  };
  std::vector<Of> of;  // by project
  std::unordered_map<std::int64_t, Prompts> day_map;
  std::unordered_map<std::int64_t, std::uint64_t> sessions_per_day;
};

// The tally of the sessions, adding their prompts' hours and weekdays and their totals to `p`.
Tally tally(const PatternsRaw& raw, const usage::Zone& zone, Patterns& p) {
  Tally out;
  std::vector<std::string_view>& texts = out.texts;
  texts.reserve(raw.sessions.size());
  for (const RawSession& s : raw.sessions) texts.push_back(s.row.project);
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  out.of.resize(texts.size());
  LocalClock clock(zone);
  // A session's prompts mostly fall on few days: a day's list is looked up once per run of
  // prompts on it.
  std::int64_t memo_days = INT64_MIN;
  Prompts* day_list = nullptr;
  std::vector<std::int64_t> days;  // the session's
  for (const RawSession& s : raw.sessions) {
    const auto project = static_cast<std::uint32_t>(std::lower_bound(texts.begin(), texts.end(), s.row.project) - texts.begin());
    days.clear();
    for (std::int64_t t : s.prompt_ms) {
      const std::optional<std::int64_t> ls = clock.seconds(t);
      if (!ls) continue;
      const std::int64_t day = floor_div(*ls, 86400);
      if (day != memo_days) {
        memo_days = day;
        day_list = &out.day_map[day];
      }
      if (days.empty() || days.back() != day) days.push_back(day);
      p.hours[static_cast<std::size_t>((*ls - day * 86400) / 3600)] += 1;
      p.weekdays[static_cast<std::size_t>(((day % 7) + 7 + 3) % 7)] += 1;
      day_list->emplace_back(t, project);
    }
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    for (std::int64_t d : days) out.sessions_per_day[d] += 1;
    Tally::Of& o = out.of[project];
    o.sessions += 1;
    o.hours += s.row.active_hours;
    o.days.insert(o.days.end(), days.begin(), days.end());
    p.sessions += 1;
    p.prompts = plus(p.prompts, s.row.prompts);
    p.interrupts = plus(p.interrupts, s.row.interrupts);
    p.tool_calls = plus(p.tool_calls, s.row.tool_calls);
    p.tool_errors = plus(p.tool_errors, s.row.tool_errors);
    p.edits = plus(p.edits, s.row.edits);
  }
  return out;
}

// A day with prompts, named once.
struct Named {
  std::string date;
  std::int64_t days;
  Prompts* list;
};

// The days of the tally in the order of their texts.
std::vector<Named> named_days(Tally& t) {
  std::vector<Named> named;
  named.reserve(t.day_map.size());
  for (auto& [days, list] : t.day_map)
    named.push_back(Named{usage::day_key(usage::civil_from_days(days)), days, &list});
  std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.date < b.date; });
  return named;
}

// The pattern of the day at place `here` of the named days, its prompts sorted. `seen` holds, by
// project, the place of the day the project was last counted on.
DayPattern day_pattern(const Named& n, std::int64_t here, const Tally& t, std::vector<std::int64_t>& seen) {
  Prompts& list = *n.list;
  std::sort(list.begin(), list.end());
  DayPattern d;
  d.date = n.date;
  std::int64_t start = list.front().first, end = start;
  double hours = 0;
  std::uint64_t stretches = 1;
  for (std::size_t i = 1; i < list.size(); ++i) {
    std::int64_t at = list[i].first;
    if (at - end <= PAUSE_CAP_MS) {
      end = at;
    } else {
      hours += static_cast<double>(end - start) / 3600000.0;
      start = end = at;
      ++stretches;
    }
  }
  hours += static_cast<double>(end - start) / 3600000.0;
  d.active_hours = hours;
  d.stretches = stretches;
  d.prompts = list.size();
  auto it = t.sessions_per_day.find(n.days);
  d.sessions = it == t.sessions_per_day.end() ? 0 : it->second;
  for (const auto& [at, project] : list)
    if (seen[project] != here) {
      seen[project] = here;
      d.projects += 1;
    }
  for (std::size_t i = 1; i < list.size(); ++i)
    if (list[i].second != list[i - 1].second) d.switches += 1;
  d.first_ms = list.front().first;
  d.last_ms = list.back().first;
  return d;
}

// The runs of consecutive days among `p.days`: the longest streak, and a wave for each run of
// two days or more.
void add_waves(Patterns& p) {
  std::size_t run_start = 0;
  auto close_run = [&](std::size_t from, std::size_t to) {  // [from, to)
    std::uint64_t len = to - from;
    p.longest_streak = std::max(p.longest_streak, len);
    if (len < 2) return;
    Wave w;
    w.start = p.days[from].date;
    w.end = p.days[to - 1].date;
    w.days = len;
    for (std::size_t i = from; i < to; ++i) {
      w.active_hours += p.days[i].active_hours;
      w.prompts += p.days[i].prompts;
    }
    p.waves.push_back(std::move(w));
  };
  for (std::size_t i = 1; i <= p.days.size(); ++i) {
    bool consecutive = false;
    if (i < p.days.size()) {
      auto a = parse_iso_day(p.days[i - 1].date), b = parse_iso_day(p.days[i].date);
      consecutive = a && b && usage::days_from_civil(*b) == usage::days_from_civil(*a) + 1;
    }
    if (!consecutive) {
      close_run(run_start, i);
      run_start = i;
    }
  }
  if (p.days.empty()) p.longest_streak = 0;
}

// The projects of the tally, the most sessions first, each with its days among the named ones.
std::vector<Project> projects_of(const Tally& t, const std::vector<Named>& named, const usage::Day& today) {
  std::unordered_map<std::int64_t, std::size_t> place;  // a day's place among the named days
  for (std::size_t i = 0; i < named.size(); ++i) place.emplace(named[i].days, i);
  std::vector<Project> out;
  const std::int64_t today_days = usage::days_from_civil(today);
  for (std::size_t i = 0; i < t.texts.size(); ++i) {
    Project pr;
    pr.project = std::string(t.texts[i]);
    pr.sessions = t.of[i].sessions;
    pr.hours = t.of[i].hours;
    std::vector<std::size_t> places;  // of the project's days among the named days
    places.reserve(t.of[i].days.size());
    for (std::int64_t d : t.of[i].days) places.push_back(place.at(d));
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    pr.active_days = places.size();
    if (!places.empty()) {
      pr.first_day = named[places.front()].date;
      pr.last_day = named[places.back()].date;
    }
    auto last = parse_iso_day(pr.last_day);
    pr.days_since_last = last ? today_days - usage::days_from_civil(*last) : 0;
    pr.dormant = pr.days_since_last > 13;
    out.push_back(std::move(pr));
  }
  std::stable_sort(out.begin(), out.end(), [](const Project& a, const Project& b) {
    if (a.sessions != b.sessions) return a.sessions > b.sessions;
    return a.project < b.project;
  });
  return out;
}

}  // namespace

Patterns finalize(const PatternsRaw& raw, const usage::Zone& zone, const usage::Day& today) {
  Patterns p;
  p.excluded_sessions = raw.excluded_sessions;
  p.files_touched = raw.files_touched;
  p.hours.assign(24, 0);
  p.weekdays.assign(7, 0);
  Tally t = tally(raw, zone, p);
  const std::vector<Named> named = named_days(t);
  std::uint64_t switches = 0;
  std::vector<std::int64_t> seen(t.texts.size(), -1);
  for (std::size_t i = 0; i < named.size(); ++i) {
    DayPattern d = day_pattern(named[i], static_cast<std::int64_t>(i), t, seen);
    switches += d.switches;
    p.active_hours += d.active_hours;
    if (d.active_hours >= 3.0) p.hyperfocus_days.push_back(named[i].date);
    p.days.push_back(std::move(d));
  }
  p.active_days = p.days.size();
  p.switches_per_day = p.days.empty() ? 0 : static_cast<double>(switches) / static_cast<double>(p.active_days);
  add_waves(p);
  p.projects = projects_of(t, named, today);
  // Newest start first, sessions that start together in their order.
  std::vector<std::size_t> order(raw.sessions.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return raw.sessions[a].row.start_ms > raw.sessions[b].row.start_ms;
  });
  p.session_rows.reserve(order.size());
  for (std::size_t i : order) p.session_rows.push_back(raw.sessions[i].row);
  return p;
}

}  // namespace insights::patterns
