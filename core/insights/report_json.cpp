/*
 * Converts the insights document and its parts to JSON and reads them back. Small values such as a
 * status or a range go through a JSON tree in both directions. The long document can be written in
 * pieces: its big lists are moved out, cut into runs that are formatted as parallel jobs, and
 * slotted back between the text segments written for the rest. The readers at the end work on
 * parsed simdjson elements instead: each hands a key table to json::object, stores members by
 * their index in that table, and returns false on failure, possibly leaving its target half
 * filled.
 */
#include "core/insights/report_json.h"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>

#include "core/work/par_map.h"

namespace insights {

using jsonio::Json;
namespace record = jsonio::record;

namespace fleet {

Json json_write(const Status& status) { return status_text(status); }

// Finds the status by comparing the string with status_text of each candidate, the same function
// json_write uses, so the two directions agree without a second table of names.
record::Status read_json(const Json& value, Status& status, const record::Where& at) {
  // A status absent from this array would still be written but refused on reading, so a new one
  // has to be added here too.
  static constexpr std::array all{Status::Ok,    Status::Offline, Status::Update,
                                  Status::NoCli, Status::Error,   Status::Pending};
  // get_ref needs a value that holds a string, so the type is checked first. A string matching no
  // status falls through to the same error as a value of another type.
  if (value.is_string())
    for (Status s : all)
      if (value.get_ref<const std::string&>() == status_text(s)) return status = s, record::Status{};
  return record::invalid_type(value, at, "a machine status", "a machine status");
}

}  // namespace fleet

// Writes only the members that belong to the kind: a custom range has no "days", and a range of
// days has no "since" or "until".
Json json_write(const Range& r) {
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

// Reads the tag first, then just the members that kind requires. A missing or malformed member
// ends the read with that error.
record::Status read_json(const Json& value, Range& range, const record::Where& at) {
  if (!value.is_object()) return record::invalid_type(value, at, "a range", "a range");
  const Json* kind = record::find_member(value, "kind");
  if (kind == nullptr) return record::missing_field("kind");
  const record::Where inner{at.messages, "kind"};
  std::string k;
  if (auto r = record::Codec<std::string>::read(*kind, k, inner); !r) return r;
  // Reads a required member into `out`. The codec follows from the type of `out`; decltype gives a
  // reference type here, so the reference is stripped before it can name a Codec.
  auto field = [&](std::string_view key, auto& out) -> record::Status {
    const Json* v = record::find_member(value, key);
    if (v == nullptr) return record::missing_field(key);
    return record::Codec<std::remove_reference_t<decltype(out)>>::read(*v, out, {at.messages, key});
  };
  // Filled locally and moved into `range` only at the end, so a failed read leaves the caller's
  // value as it was.
  Range r;
  if (k == "all") {
    r = Range::all();
  } else if (k == "days") {
    r.kind = Range::Kind::Days;
    if (auto ok = field("days", r.days); !ok) return ok;
  } else if (k == "custom") {
    r.kind = Range::Kind::Custom;
    r.days = 0;
    if (auto ok = field("since", r.since); !ok) return ok;
    if (auto ok = field("until", r.until); !ok) return ok;
  } else {
    // The complaint is about the tag's value, hence it is reported with `kind` and `inner` rather
    // than with the whole object.
    return record::invalid_type(*kind, inner, "a range kind", "a range kind");
  }
  range = std::move(r);
  return {};
}

// Range goes through its own json_write because its members depend on the kind; the types below
// are left to record::write.
Json to_json(const Range& r) { return json_write(r); }
Json to_json(const fold::UsageView& v) { return record::write(v); }
Json to_json(const sources::Cursor& c) { return record::write(c); }
Json to_json(const activity::Map& a) { return record::write(a); }
Json to_json(const patterns::PatternsRaw& p) { return record::write(p); }
Json to_json(const Insights& d) { return record::write(d); }

namespace {

// A long list of the document, taken out of it while the rest is written and written apart, in
// runs of elements, a job each; each run's text holds its elements at their depth, joined by ",\n".
struct List {
  std::string_view parent;  // the key of the object holding it, empty for the document
  std::string_view key;
  // The jobs refer to the source vector instead of copying it, so that vector must stay alive and
  // unchanged until they have run.
  std::vector<std::function<std::string()>> jobs;
  // runs[i] receives the text of jobs[i].
  std::vector<std::string> runs;
};

// Registers a list to be written separately and cuts it into runs of up to 64 elements. A list of
// 150 gives three jobs, covering 0 to 63, 64 to 127 and 128 to 149.
template <class T>
void apart(std::vector<List>& lists, std::string_view parent, std::string_view key, const std::vector<T>& list) {
  // An empty list is not registered, so write_object finds no match for its key and writes the
  // empty array like an ordinary member.
  if (list.empty()) return;
  // This reference holds only until the next emplace_back, which may move the entries. The jobs
  // therefore capture the source list and never `l`.
  List& l = lists.emplace_back(List{parent, key, {}, {}});
  // The elements stand one level below the list's key, which stands one level below the
  // document or below one of its objects; they are written without a tree of their own.
  const std::size_t depth = parent.empty() ? 2 : 3;
  constexpr std::size_t RUN = 64;
  for (std::size_t begin = 0; begin < list.size(); begin += RUN) {
    const std::size_t end = std::min(list.size(), begin + RUN);
    // The bounds are captured by value because `begin` changes with the loop and the job runs long
    // after it.
    l.jobs.push_back([&list, begin, end, depth] {
      std::string text;
      for (std::size_t i = begin; i < end; ++i) {
        // Separates elements within a run only; the comma between two runs is added when
        // pretty_pieces joins them.
        if (i > begin) text += ",\n";
        // Two spaces a level: elements of a top-level list get four, those of a list inside
        // "patterns" get six.
        text.append(2 * depth, ' ');
        record::pretty_into(text, list[i], depth);
      }
      return text;
    });
  }
  // Sized before any job runs, so parallel jobs can each assign their own element without the
  // vector growing under them.
  l.runs.resize(l.jobs.size());
}

// The text of the document around its lists: texts, and between them the places of the lists.
struct Segment {
  std::string text;
  List* list = nullptr;  // the list that follows the text, if any
};

// Writes an object the way jsonio::pretty does, `depth` levels deep (0 for the document): a
// member that is one of `lists` (empty in the object) gets its list's place between its brackets,
// and a member object holding one is written member by member in turn.
void write_object(const Json& o, std::string_view name, std::size_t depth, std::vector<List>& lists,
                  std::vector<Segment>& out) {
  const std::string inner(2 * (depth + 1), ' ');
  // Text is appended to the last segment, so `out` must hold at least one on entry.
  out.back().text += "{\n";
  for (auto it = o.begin(); it != o.end(); ++it) {
    // Taken anew for each member, since adding a segment below, here or in a nested call, may move
    // the earlier ones.
    std::string& text = out.back().text;
    if (it != o.begin()) text += ",\n";
    text += inner;
    text += jsonio::string_literal(it.key());
    text += ": ";
    // Both parent and key have to match: "sessions" occurs at the top level and again inside
    // "patternsRaw".
    auto list = std::find_if(lists.begin(), lists.end(), [&](const List& l) { return l.parent == name && l.key == it.key(); });
    if (list != lists.end()) {
      // The current segment ends just after the opening bracket and the next begins with the
      // closing one, so the runs fit between them. The stored pointer requires that `lists` no
      // longer grows.
      text += "[\n";
      out.back().list = &*list;
      out.push_back(Segment{"\n" + inner + "]", nullptr});
    } else if (std::any_of(lists.begin(), lists.end(), [&](const List& l) { return l.parent == it.key(); })) {
      // The key is passed on as the name, which is what the lists' `parent` is compared with one
      // level down. `text` must not be used after this call.
      write_object(it.value(), it.key(), depth + 1, lists, out);
    } else {
      jsonio::append_pretty(text, it.value(), depth + 1);
    }
  }
  out.back().text += '\n';
  out.back().text.append(2 * depth, ' ');
  out.back().text += '}';
}

}  // namespace

std::string to_pretty(const Insights& d) { return jsonio::pretty(to_json(d)); }

// Returns the document's text as pieces to be joined in order. `d` lacks its long lists while this
// runs, so nothing else may use it until the call returns.
std::vector<std::string> pretty_pieces(Insights& d) {
  // The long lists, taken out of the document while it is written and put back whatever happens.
  struct Taken {
    // Declared first because members are initialised in order and the ones below read from it.
    Insights& d;
    std::vector<fold::Bucket> daily = std::move(d.usage.daily);
    std::vector<fold::Session> sessions = std::move(d.usage.sessions);
    std::vector<blocks::Block> blocks = std::move(d.blocks);
    std::vector<patterns::DayPattern> days = std::move(d.patterns.days);
    std::vector<patterns::SessionPattern> rows = std::move(d.patterns.session_rows);
    std::vector<patterns::RawSession> raw =
        d.patterns_raw ? std::move(d.patterns_raw->sessions) : std::vector<patterns::RawSession>{};
    // Runs on a normal return and when an exception leaves the function, so the lists go back
    // either way. The raw sessions have a place to return to only if patterns_raw is set.
    ~Taken() {
      d.usage.daily = std::move(daily);
      d.usage.sessions = std::move(sessions);
      d.blocks = std::move(blocks);
      d.patterns.days = std::move(days);
      d.patterns.session_rows = std::move(rows);
      if (d.patterns_raw) d.patterns_raw->sessions = std::move(raw);
    }
  } taken{d};
  // Declared after `taken`, so it is destroyed before the vectors its jobs refer to.
  std::vector<List> lists;
  // Parent and key must equal the names to_json writes. With a wrong one the list would find no
  // place, and the document would show an empty array instead.
  apart(lists, "", "daily", taken.daily);
  apart(lists, "", "sessions", taken.sessions);
  apart(lists, "", "blocks", taken.blocks);
  apart(lists, "patterns", "days", taken.days);
  apart(lists, "patterns", "sessionRows", taken.rows);
  apart(lists, "patternsRaw", "sessions", taken.raw);

  // The rest of the document is one job, each run of a list another.
  std::vector<Segment> segments{Segment{}};
  // The tree is built inside the job, from a document whose moved-out lists are now empty, so it
  // stays small.
  std::vector<std::function<void()>> jobs{[&] { write_object(to_json(d), "", 0, lists, segments); }};
  // Each of these jobs writes only its own runs[i], while the first job writes only the segments,
  // so they need no lock.
  for (List& l : lists)
    for (std::size_t i = 0; i < l.jobs.size(); ++i) jobs.push_back([&l, i] { l.runs[i] = l.jobs[i](); });
  // Results are left in the segments and runs, so the returned 0 carries nothing. The joining
  // below relies on the jobs having finished by the time this returns.
  work::par_map(jobs, [](const std::function<void()>& job) {
    job();
    return 0;
  });

  std::vector<std::string> pieces;
  for (Segment& s : segments) {
    pieces.push_back(std::move(s.text));
    // The last segment closes the document and has no list after it.
    if (!s.list) continue;
    std::vector<std::string>& runs = s.list->runs;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      // With three runs the first two get a trailing comma and the third none, since the closing
      // bracket follows it.
      if (i + 1 < runs.size()) runs[i] += ",\n";
      pieces.push_back(std::move(runs[i]));
    }
  }
  return pieces;
}

// ---- Readers ----

namespace {

using json::element;

// `i` must be below 5, and the pointers stand in the order of the five token keys that open the
// callers' tables. Reordering either side alone would put counts in the wrong fields.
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
                        // Index 8, "providers", has names as keys rather than a fixed set, so it
                        // is walked here without a key table.
                        simdjson::dom::object o;
                        // simdjson's get returns an error code, so a true condition means the
                        // value is not an object.
                        if (v.get_object().get(o)) return false;
                        for (auto f : o) {
                          std::uint64_t n;
                          if (!json::get(f.value, n)) return false;
                          // A name that occurs twice keeps its last count.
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
                          // Index 14, "models", a list of strings.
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

// Reads a session's pattern figures; read_patterns_raw uses it for the "row" of each raw session.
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

// Members are stored straight into `v`, so after a false return it may be partly filled. Only this
// outermost call passes `missing` on; the readers for nested values have no way to name a key.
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
            // The heatmap is a list of rows, each a list of cells. The conditional inside yields
            // the field itself, which get can fill, only as long as both fields have the same
            // type.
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
  // The mask sets bit 2 alone, the index of "edits", where the other readers pass json::all for
  // their key count. The two cost members are outside it.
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
  // Replaces whatever inner key was noted, so the caller sees the section that failed.
  if (!ok) missing = "cursor";
  return ok;
}

// The keys are not fixed, so the object is walked directly. A value that is not a list of numbers
// fails the whole read, and entries stored before it stay in `a`.
bool read_activity(element e, activity::Map& a) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return false;
  for (auto f : o) {
    // A fresh vector for each key, because an accepted one is moved into the map.
    std::vector<double> v;
    if (!json::list(f.value, v, [](element x, double& d) { return json::get(x, d); })) return false;
    // Another machine's entry that is no hour of activity (a negative or uncountable figure, more
    // numbers than a series has) is left out; the rest of its series still counts.
    if (activity::valid_entry(f.key, v)) a[std::string(f.key)] = std::move(v);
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
  // As in read_cursor, the section's name takes the place of any inner key.
  if (!ok) missing = "patternsRaw";
  return ok;
}

}  // namespace insights
