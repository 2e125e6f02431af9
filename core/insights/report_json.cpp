#include "insights/report_json.h"

namespace insights {

using jsonio::Json;

namespace {

void put_tokens(Json& o, const usage::report::Tokens& t) {
  o["inputTokens"] = t.input;
  o["outputTokens"] = t.output;
  o["cacheCreationTokens"] = t.cache_creation;
  o["cacheReadTokens"] = t.cache_read;
  o["totalTokens"] = t.total;
}

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

Json to_json(const fold::Bucket& b) {
  Json o = Json::object();
  o["key"] = b.key;
  put_tokens(o, b.tokens);
  o["cost"] = b.cost;
  o["requests"] = b.requests;
  Json p = Json::object();
  for (const auto& [k, v] : b.providers) p[k] = v;
  o["providers"] = std::move(p);
  return o;
}

Json to_json(const fold::Session& s) {
  Json o = Json::object();
  o["provider"] = s.provider;
  o["id"] = s.id;
  o["title"] = s.title;
  o["project"] = s.project;
  o["startMs"] = s.start_ms;
  o["endMs"] = s.end_ms;
  o["durationMin"] = s.duration_min;
  put_tokens(o, s.tokens);
  o["cost"] = s.cost;
  o["requests"] = s.requests;
  o["models"] = s.models;
  return o;
}

Json to_json(const blocks::Block& b);
Json to_json(const blocks::Burn& b);
Json to_json(const patterns::SessionPattern& s);
Json to_json(const patterns::Wave& w);
Json to_json(const patterns::DayPattern& d);
Json to_json(const patterns::Project& p);
Json to_json(const fleet::InsightsMachine& m);

template <class T>
Json list(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(to_json(x));
  return a;
}

Json to_json(const blocks::Block& b) {
  Json o = Json::object();
  o["provider"] = b.provider;
  o["startMs"] = b.start_ms;
  o["endMs"] = b.end_ms;
  o["lastMs"] = b.last_ms;
  put_tokens(o, b.tokens);
  o["cost"] = b.cost;
  o["requests"] = b.requests;
  o["models"] = b.models;
  o["active"] = b.active;
  return o;
}

Json to_json(const blocks::Burn& b) {
  Json o = Json::object();
  o["provider"] = b.provider;
  o["tokensPerMinute"] = b.tokens_per_minute;
  o["costPerHour"] = b.cost_per_hour;
  o["remainingMinutes"] = b.remaining_minutes;
  o["projectedTokens"] = b.projected_tokens;
  o["projectedCost"] = b.projected_cost;
  return o;
}

Json to_json(const patterns::SessionPattern& s) {
  Json o = Json::object();
  o["provider"] = s.provider;
  o["id"] = s.id;
  o["project"] = s.project;
  o["startMs"] = s.start_ms;
  o["endMs"] = s.end_ms;
  o["activeHours"] = s.active_hours;
  o["prompts"] = s.prompts;
  o["interrupts"] = s.interrupts;
  o["toolCalls"] = s.tool_calls;
  o["toolErrors"] = s.tool_errors;
  o["edits"] = s.edits;
  o["filesTouched"] = s.files_touched;
  return o;
}

Json to_json(const patterns::Wave& w) {
  Json o = Json::object();
  o["start"] = w.start;
  o["end"] = w.end;
  o["days"] = w.days;
  o["activeHours"] = w.active_hours;
  o["prompts"] = w.prompts;
  return o;
}

Json to_json(const patterns::DayPattern& d) {
  Json o = Json::object();
  o["date"] = d.date;
  o["activeHours"] = d.active_hours;
  o["stretches"] = d.stretches;
  o["prompts"] = d.prompts;
  o["sessions"] = d.sessions;
  o["projects"] = d.projects;
  o["switches"] = d.switches;
  o["firstMs"] = d.first_ms;
  o["lastMs"] = d.last_ms;
  return o;
}

Json to_json(const patterns::Project& p) {
  Json o = Json::object();
  o["project"] = p.project;
  o["sessions"] = p.sessions;
  o["activeDays"] = p.active_days;
  o["hours"] = p.hours;
  o["firstDay"] = p.first_day;
  o["lastDay"] = p.last_day;
  o["daysSinceLast"] = p.days_since_last;
  o["dormant"] = p.dormant;
  return o;
}

Json to_json(const patterns::Patterns& p) {
  Json o = Json::object();
  o["sessions"] = p.sessions;
  o["excludedSessions"] = p.excluded_sessions;
  o["activeDays"] = p.active_days;
  o["activeHours"] = p.active_hours;
  o["prompts"] = p.prompts;
  o["interrupts"] = p.interrupts;
  o["toolCalls"] = p.tool_calls;
  o["toolErrors"] = p.tool_errors;
  o["edits"] = p.edits;
  o["filesTouched"] = p.files_touched;
  o["switchesPerDay"] = p.switches_per_day;
  o["hyperfocusDays"] = p.hyperfocus_days;
  o["waves"] = list(p.waves);
  o["longestStreak"] = p.longest_streak;
  o["hours"] = p.hours;
  o["weekdays"] = p.weekdays;
  o["days"] = list(p.days);
  o["projects"] = list(p.projects);
  o["sessionRows"] = list(p.session_rows);
  return o;
}

Json to_json(const fleet::InsightsMachine& m) {
  Json o = Json::object();
  o["key"] = m.key;
  o["label"] = m.label;
  o["local"] = m.local;
  o["status"] = fleet::status_text(m.status);
  o["included"] = m.included;
  o["seenAt"] = m.seen_at ? Json(*m.seen_at) : Json(nullptr);
  o["sessions"] = m.sessions;
  o["totalTokens"] = m.total_tokens;
  return o;
}

}  // namespace

Json to_json(const Range& r) {
  Json o = Json::object();
  switch (r.kind) {
    case Range::Kind::All:
      o["kind"] = "all";
      break;
    case Range::Kind::Days:
      o["kind"] = "days";
      o["days"] = r.days;
      break;
    case Range::Kind::Custom:
      o["kind"] = "custom";
      o["since"] = r.since;
      o["until"] = r.until;
      break;
  }
  return o;
}

Json to_json(const fold::UsageView& v) {
  Json o = Json::object();
  Json t = Json::object();
  put_tokens(t, v.totals.tokens);
  t["cost"] = v.totals.cost;
  t["requests"] = v.totals.requests;
  t["sessions"] = v.totals.sessions;
  t["unpricedModels"] = v.totals.unpriced_models;
  o["totals"] = std::move(t);
  o["daily"] = list(v.daily);
  o["weekly"] = list(v.weekly);
  o["monthly"] = list(v.monthly);
  o["byModel"] = list(v.by_model);
  o["byProject"] = list(v.by_project);
  o["byProvider"] = list(v.by_provider);
  Json heat = Json::array();
  for (const auto& row : v.heatmap) {
    Json r = Json::array();
    for (const auto& c : row) r.push_back(Json{{"requests", c.requests}, {"tokens", c.tokens}});
    heat.push_back(std::move(r));
  }
  o["heatmap"] = std::move(heat);
  o["sessions"] = list(v.sessions);
  return o;
}

Json to_json(const sources::Cursor& c) {
  Json o = Json::object();
  o["monthUsd"] = opt(c.month_usd);
  o["cycleUsd"] = opt(c.cycle_usd);
  Json e = Json::array();
  for (const auto& r : c.edits) e.push_back(Json{{"date", r.date}, {"model", r.model}, {"edits", r.edits}});
  o["edits"] = std::move(e);
  return o;
}

Json to_json(const activity::Map& a) {
  Json o = Json::object();
  for (const auto& [k, v] : a) o[k] = v;
  return o;
}

Json to_json(const patterns::PatternsRaw& p) {
  Json o = Json::object();
  o["excludedSessions"] = p.excluded_sessions;
  o["filesTouched"] = p.files_touched;
  Json s = Json::array();
  for (const auto& r : p.sessions) {
    Json x = Json::object();
    x["row"] = to_json(r.row);
    x["promptMs"] = r.prompt_ms;
    s.push_back(std::move(x));
  }
  o["sessions"] = std::move(s);
  return o;
}

Json to_json(const Insights& d) {
  Json o = Json::object();
  o["generatedAtMs"] = d.generated_at_ms;
  o["range"] = to_json(d.range);
  o["rangeDays"] = d.range_days;
  o["since"] = d.since;
  o["until"] = d.until;
  o["timezone"] = d.timezone;
  Json view = to_json(d.usage);
  for (auto& [k, v] : view.items()) o[k] = v;
  o["blocks"] = list(d.blocks);
  o["burn"] = list(d.burn);
  o["cursor"] = to_json(d.cursor);
  o["cursorPending"] = d.cursor_pending;
  o["patterns"] = to_json(d.patterns);
  o["timing"] = Json{{"totalMs", d.timing.total_ms}, {"cacheHits", d.timing.cache_hits}, {"cacheMisses", d.timing.cache_misses}};
  o["machines"] = list(d.machines);
  o["fleetPending"] = d.fleet_pending;
  o["activity"] = to_json(d.activity);
  o["machineId"] = d.machine_id ? Json(*d.machine_id) : Json(nullptr);
  if (d.patterns_raw) o["patternsRaw"] = to_json(*d.patterns_raw);
  return o;
}

std::string to_pretty(const Insights& d) { return jsonio::pretty(to_json(d)); }

// ---- Readers ----

namespace {

using json::element;

bool read_tokens_field(std::size_t i, element v, usage::report::Tokens& t) {
  std::uint64_t* f[] = {&t.input, &t.output, &t.cache_creation, &t.cache_read, &t.total};
  return json::get(v, *f[i]);
}

bool read_bucket(element e, fold::Bucket& b) {
  return json::object(e,
                      {"inputTokens", "outputTokens", "cacheCreationTokens", "cacheReadTokens", "totalTokens", "key",
                       "cost", "requests", "providers"},
                      json::all(9), [&](std::size_t i, element v) {
                        if (i < 5) return read_tokens_field(i, v, b.tokens);
                        if (i == 5) return json::get(v, b.key);
                        if (i == 6) return json::get_float(v, b.cost);
                        if (i == 7) return json::get(v, b.requests);
                        simdjson::dom::object o;
                        if (v.get_object().get(o)) return false;
                        for (auto f : o) {
                          std::uint64_t n;
                          if (!json::get(f.value, n)) return false;
                          b.providers[std::string(f.key)] = n;
                        }
                        return true;
                      });
}

bool read_session(element e, fold::Session& s) {
  return json::object(e,
                      {"inputTokens", "outputTokens", "cacheCreationTokens", "cacheReadTokens", "totalTokens",
                       "provider", "id", "title", "project", "startMs", "endMs", "durationMin", "cost", "requests",
                       "models"},
                      json::all(15), [&](std::size_t i, element v) {
                        if (i < 5) return read_tokens_field(i, v, s.tokens);
                        switch (i) {
                          case 5: return json::get(v, s.provider);
                          case 6: return json::get(v, s.id);
                          case 7: return json::get(v, s.title);
                          case 8: return json::get(v, s.project);
                          case 9: return json::get(v, s.start_ms);
                          case 10: return json::get(v, s.end_ms);
                          case 11: return json::get_float(v, s.duration_min);
                          case 12: return json::get_float(v, s.cost);
                          case 13: return json::get(v, s.requests);
                          default:
                            return json::list(v, s.models, [](element x, std::string& m) { return json::get(x, m); });
                        }
                      });
}

bool read_totals(element e, fold::Totals& t) {
  return json::object(e,
                      {"inputTokens", "outputTokens", "cacheCreationTokens", "cacheReadTokens", "totalTokens", "cost",
                       "requests", "sessions", "unpricedModels"},
                      json::all(9), [&](std::size_t i, element v) {
                        if (i < 5) return read_tokens_field(i, v, t.tokens);
                        if (i == 5) return json::get_float(v, t.cost);
                        if (i == 6) return json::get(v, t.requests);
                        if (i == 7) return json::get(v, t.sessions);
                        return json::list(v, t.unpriced_models, [](element x, std::string& m) { return json::get(x, m); });
                      });
}

bool read_buckets(element v, std::vector<fold::Bucket>& out) {
  return json::list(v, out, [](element x, fold::Bucket& b) { return read_bucket(x, b); });
}

bool read_row(element e, patterns::SessionPattern& s) {
  return json::object(e,
                      {"provider", "id", "project", "startMs", "endMs", "activeHours", "prompts", "interrupts",
                       "toolCalls", "toolErrors", "edits", "filesTouched"},
                      json::all(12), [&](std::size_t i, element v) {
                        switch (i) {
                          case 0: return json::get(v, s.provider);
                          case 1: return json::get(v, s.id);
                          case 2: return json::get(v, s.project);
                          case 3: return json::get(v, s.start_ms);
                          case 4: return json::get(v, s.end_ms);
                          case 5: return json::get_float(v, s.active_hours);
                          case 6: return json::get(v, s.prompts);
                          case 7: return json::get(v, s.interrupts);
                          case 8: return json::get(v, s.tool_calls);
                          case 9: return json::get(v, s.tool_errors);
                          case 10: return json::get(v, s.edits);
                          default: return json::get(v, s.files_touched);
                        }
                      });
}

}  // namespace

bool read_view(element doc, fold::UsageView& v, std::string& missing) {
  // Called with the whole reply; the nine members stand at its top level.
  return json::object(
      doc, {"totals", "daily", "weekly", "monthly", "byModel", "byProject", "byProvider", "heatmap", "sessions"},
      json::all(9),
      [&](std::size_t i, element x) {
        switch (i) {
          case 0: return read_totals(x, v.totals);
          case 1: return read_buckets(x, v.daily);
          case 2: return read_buckets(x, v.weekly);
          case 3: return read_buckets(x, v.monthly);
          case 4: return read_buckets(x, v.by_model);
          case 5: return read_buckets(x, v.by_project);
          case 6: return read_buckets(x, v.by_provider);
          case 7:
            return json::list(x, v.heatmap, [](element row, std::vector<fold::Cell>& cells) {
              return json::list(row, cells, [](element c, fold::Cell& cell) {
                return json::object(c, {"requests", "tokens"}, json::all(2), [&](std::size_t k, element n) {
                  return json::get(n, k == 0 ? cell.requests : cell.tokens);
                });
              });
            });
          default: return json::list(x, v.sessions, [](element s, fold::Session& row) { return read_session(s, row); });
        }
      },
      &missing);
}

bool read_cursor(element e, sources::Cursor& c, std::string& missing) {
  bool ok = json::object(
      e, {"monthUsd", "cycleUsd", "edits"}, 0b100,
      [&](std::size_t i, element v) {
        if (i == 0) return json::get_cost(v, c.month_usd);
        if (i == 1) return json::get_cost(v, c.cycle_usd);
        return json::list(v, c.edits, [](element x, sources::CursorEdits& r) {
          return json::object(x, {"date", "model", "edits"}, json::all(3), [&](std::size_t k, element n) {
            return k == 0 ? json::get(n, r.date) : k == 1 ? json::get(n, r.model) : json::get(n, r.edits);
          });
        });
      },
      &missing);
  if (!ok) missing = "cursor";
  return ok;
}

bool read_activity(element e, activity::Map& a) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return false;
  for (auto f : o) {
    std::vector<double> v;
    if (!json::list(f.value, v, [](element x, double& d) { return json::get(x, d); })) return false;
    a[std::string(f.key)] = std::move(v);
  }
  return true;
}

bool read_patterns_raw(element e, patterns::PatternsRaw& p, std::string& missing) {
  bool ok = json::object(
      e, {"excludedSessions", "filesTouched", "sessions"}, json::all(3),
      [&](std::size_t i, element v) {
        if (i == 0) return json::get(v, p.excluded_sessions);
        if (i == 1) return json::get(v, p.files_touched);
        return json::list(v, p.sessions, [](element x, patterns::RawSession& s) {
          return json::object(x, {"row", "promptMs"}, json::all(2), [&](std::size_t k, element n) {
            if (k == 0) return read_row(n, s.row);
            return json::list(n, s.prompt_ms, [](element t, std::int64_t& ms) { return json::get(t, ms); });
          });
        });
      },
      &missing);
  if (!ok) missing = "patternsRaw";
  return ok;
}

}  // namespace insights
