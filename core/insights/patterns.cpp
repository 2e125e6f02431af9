#include "insights/patterns.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "insights/common.h"

namespace insights::patterns {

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
      row.interrupts += a.interrupts;
      row.tool_calls += a.tool_calls;
      row.tool_errors += a.tool_errors;
      row.edits += a.edits;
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
  excluded_sessions += other.excluded_sessions;
  files_touched += other.files_touched;
  std::set<std::pair<std::string, std::string>> have;
  for (const RawSession& s : sessions) have.emplace(s.row.provider, s.row.id);
  for (RawSession& s : other.sessions)
    if (!have.contains({s.row.provider, s.row.id})) sessions.push_back(std::move(s));
}

Patterns finalize(PatternsRaw raw, const usage::Zone& zone, const usage::Day& today) {
  Patterns p;
  p.excluded_sessions = raw.excluded_sessions;
  p.files_touched = raw.files_touched;
  p.hours.assign(24, 0);
  p.weekdays.assign(7, 0);
  // Prompts by day, each with its session's project (a view into `raw`, which outlives the map).
  std::map<std::string, std::vector<std::pair<std::int64_t, std::string_view>>> day_map;
  std::unordered_map<std::string, std::uint64_t> sessions_per_date;
  struct Entry {
    std::set<std::string> dates;
    double hours;
  };
  std::unordered_map<std::string, std::vector<Entry>> project_map;
  // A session's prompts mostly fall on few days: the day's text and its list are looked up
  // once per run of prompts on one day.
  std::int64_t memo_days = INT64_MIN;
  std::string day_text;
  std::vector<std::pair<std::int64_t, std::string_view>>* day_list = nullptr;
  for (const RawSession& s : raw.sessions) {
    std::set<std::string> dates;
    for (std::int64_t t : s.prompt_ms) {
      auto l = local(zone, t);
      if (!l) continue;
      if (l->days != memo_days) {
        memo_days = l->days;
        day_text = usage::day_key(l->day);
        day_list = &day_map[day_text];
      }
      dates.insert(day_text);
      p.hours[static_cast<std::size_t>(l->hour)] += 1;
      p.weekdays[static_cast<std::size_t>(l->weekday)] += 1;
      day_list->emplace_back(t, s.row.project);
    }
    for (const std::string& d : dates) sessions_per_date[d] += 1;
    project_map[s.row.project].push_back(Entry{std::move(dates), s.row.active_hours});
    p.sessions += 1;
    p.prompts += s.row.prompts;
    p.interrupts += s.row.interrupts;
    p.tool_calls += s.row.tool_calls;
    p.tool_errors += s.row.tool_errors;
    p.edits += s.row.edits;
  }
  std::uint64_t switches = 0;
  for (auto& [date, list] : day_map) {
    std::sort(list.begin(), list.end());
    DayPattern d;
    d.date = date;
    std::int64_t start = list.front().first, end = start;
    double hours = 0;
    std::uint64_t stretches = 1;
    for (std::size_t i = 1; i < list.size(); ++i) {
      std::int64_t t = list[i].first;
      if (t - end <= PAUSE_CAP_MS) {
        end = t;
      } else {
        hours += static_cast<double>(end - start) / 3600000.0;
        start = end = t;
        ++stretches;
      }
    }
    hours += static_cast<double>(end - start) / 3600000.0;
    d.active_hours = hours;
    d.stretches = stretches;
    d.prompts = list.size();
    auto it = sessions_per_date.find(date);
    d.sessions = it == sessions_per_date.end() ? 0 : it->second;
    std::set<std::string_view> projects;
    for (const auto& [t, proj] : list) projects.insert(proj);
    d.projects = projects.size();
    for (std::size_t i = 1; i < list.size(); ++i)
      if (list[i].second != list[i - 1].second) d.switches += 1;
    d.first_ms = list.front().first;
    d.last_ms = list.back().first;
    switches += d.switches;
    p.active_hours += d.active_hours;
    if (d.active_hours >= 3.0) p.hyperfocus_days.push_back(date);
    p.days.push_back(std::move(d));
  }
  p.active_days = p.days.size();
  p.switches_per_day = p.days.empty() ? 0 : static_cast<double>(switches) / static_cast<double>(p.active_days);
  // Runs of consecutive days.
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
  std::int64_t today_days = usage::days_from_civil(today);
  for (auto& [name, entries] : project_map) {
    Project pr;
    pr.project = name;
    pr.sessions = entries.size();
    std::set<std::string> dates;
    for (const Entry& e : entries) {
      pr.hours += e.hours;
      dates.insert(e.dates.begin(), e.dates.end());
    }
    pr.active_days = dates.size();
    if (!dates.empty()) {
      pr.first_day = *dates.begin();
      pr.last_day = *dates.rbegin();
    }
    auto last = parse_iso_day(pr.last_day);
    pr.days_since_last = last ? today_days - usage::days_from_civil(*last) : 0;
    pr.dormant = pr.days_since_last > 13;
    p.projects.push_back(std::move(pr));
  }
  std::stable_sort(p.projects.begin(), p.projects.end(), [](const Project& a, const Project& b) {
    if (a.sessions != b.sessions) return a.sessions > b.sessions;
    return a.project < b.project;
  });
  for (RawSession& s : raw.sessions) p.session_rows.push_back(std::move(s.row));
  std::stable_sort(p.session_rows.begin(), p.session_rows.end(),
                   [](const SessionPattern& a, const SessionPattern& b) { return a.start_ms > b.start_ms; });
  return p;
}

}  // namespace insights::patterns
