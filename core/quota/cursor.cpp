/*
 * Asks Cursor's dashboard service for account data over JSON POST requests and turns the replies
 * into limit windows, usage events and dollar amounts. Calls to the service go through one request
 * function, which checks for approval before it reads the login token. Usage events are fetched
 * page by page and kept in a JSON file in the data folder, whose age, start and completeness
 * decide whether a new fetch is due. Costs are summed from those events, with the embedded price
 * table going ahead of the service's own charge. The start of the billing cycle is worked out from
 * the reset time in the cached quota rows.
 */
#include "core/quota/cursor.h"

#include <chrono>
#include <cmath>

#include "core/accounts/cursor.h"
#include "core/agents/table.h"
#include "core/http/client.h"
#include "core/quota/cache.h"
#include "core/quota/files.h"
#include "core/quota/model_json.h"
#include "core/saturating.h"
#include "core/usage/cost.h"
#include "core/usage/entry.h"
#include "core/usage/pricing.h"
#include "core/usage/report.h"

namespace quota::cursor {

namespace {

using jsonio::Json;

constexpr const char* DEFAULT_API = "https://api2.cursor.sh";
constexpr const char* API_OVERRIDE = "QUILLMORE_CURSOR_API_URL";
constexpr const char* SERVICE_PATH = "/aiserver.v1.DashboardService/";
constexpr const char* EVENTS_FILE = "cursor-events.json";
constexpr const char* NOT_FETCHED = "Cursor events not fetched yet";
// In seconds, like the `now` it is subtracted from; event times and cycle starts are in
// milliseconds.
constexpr std::int64_t EVENTS_MAX_AGE = 300;
constexpr int EVENTS_PAGE_SIZE = 500;
constexpr int EVENTS_MAX_PAGES = 40;

Fail fail(std::string message) { return Fail{std::move(message), std::nullopt, false}; }

// Connect's JSON writes 64-bit integers as strings; accept both forms.
std::optional<double> number(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number()) {
    double v = it->get<double>();
    return std::isfinite(v) ? std::optional(v) : std::nullopt;
  }
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // The whole string has to be a number: "12" passes, while "12abc" and "" do not.
    if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(v)) return v;
  }
  return std::nullopt;
}

std::uint64_t count(const Json& obj, const char* key) {
  auto v = number(obj, key);
  if (!v || !(*v > 0)) return 0;
  // A count past the largest one stops there.
  return *v < 18446744073709551616.0 ? static_cast<std::uint64_t>(*v) : UINT64_MAX;
}

// The bearer token: the access item's text, or the "accessToken" of a JSON object stored there.
std::expected<std::string, Fail> access_token() {
  auto live = accounts::cursor::read_live();
  if (!live) return std::unexpected(fail(live.error().message()));
  const Json& access = (*live)["access"];
  if (!access.is_string() || access.get<std::string>().empty())
    return std::unexpected(fail("Cursor login unavailable; run cursor-agent login"));
  std::string text = access.get<std::string>();
  // A plain token does not parse as a JSON object and falls through to be used as it stands.
  if (auto inner = jsonio::parse(text); inner && inner->is_object()) {
    auto token = inner->find("accessToken");
    if (token == inner->end() || !token->is_string()) return std::unexpected(fail("Cursor login unreadable"));
    return token->get<std::string>();
  }
  return text;
}

// The name is appended to the URL path unescaped, so only letters and digits may pass. The cast
// matters because isalnum is undefined for negative char values.
bool method_name_ok(const std::string& method) {
  if (method.empty()) return false;
  for (char c : method)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// Turns a used share into the share left, clamped: 30 used leaves 70, and 130 used leaves 0 rather
// than -30.
std::optional<Win> percent_window(const char* label, std::optional<double> used, std::optional<std::int64_t> resets) {
  if (!used) return std::nullopt;
  return Win{label, std::clamp(100.0 - *used, 0.0, 100.0), resets};
}

// The stored form of one fetch: `since_ms` is the start that was asked for, `checked` the time of
// the fetch in seconds, and `complete` says whether paging reached the end.
struct EventsFile {
  std::int64_t since_ms = 0;
  std::int64_t checked = 0;
  bool complete = false;
  std::vector<UsageEvent> events;
};

// The keys must stay in step with event_from, which rejects an event that lacks one of them.
Json event_json(const UsageEvent& e) {
  return Json{{"ts_ms", e.ts_ms},
              {"model", e.model},
              {"raw",
               {{"input", e.raw.input},
                {"cached", e.raw.cached},
                {"creation", e.raw.creation},
                {"output", e.raw.output},
                {"reasoning", e.raw.reasoning},
                {"total", e.raw.total}}},
              {"cents", e.cents}};
}

std::optional<UsageEvent> event_from(const Json& j) {
  try {
    UsageEvent e;
    e.ts_ms = j.at("ts_ms").get<std::int64_t>();
    e.model = j.at("model").get<std::string>();
    const Json& raw = j.at("raw");
    e.raw = Raw{raw.at("input").get<std::uint64_t>(),  raw.at("cached").get<std::uint64_t>(),
                raw.at("creation").get<std::uint64_t>(), raw.at("output").get<std::uint64_t>(),
                raw.at("reasoning").get<std::uint64_t>(), raw.at("total").get<std::uint64_t>()};
    e.cents = j.at("cents").get<double>();
    return e;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One bad event or missing field discards the whole file. Skipping just the bad event would leave
// a shortened list that still claims to be complete, and the totals would come out low without a
// refetch.
std::optional<EventsFile> read_events(const std::filesystem::path& data_dir) {
  auto value = cache::read_json_value(data_dir / EVENTS_FILE);
  if (!value || !value->is_object()) return std::nullopt;
  try {
    EventsFile f;
    f.since_ms = value->at("since_ms").get<std::int64_t>();
    f.checked = value->at("checked").get<std::int64_t>();
    f.complete = value->at("complete").get<bool>();
    for (const Json& e : value->at("events")) {
      auto ev = event_from(e);
      if (!ev) return std::nullopt;
      f.events.push_back(std::move(*ev));
    }
    return f;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A file that starts later than `start_ms` lacks the earliest events, so it is stale whatever its
// age. At now = 1000, a file checked at 700 is stale and one checked at 701 is still fresh.
bool stale(const std::optional<EventsFile>& f, std::int64_t start_ms, std::int64_t now) {
  return !f || !f->complete || f->since_ms > start_ms || f->checked <= now - EVENTS_MAX_AGE;
}

// One event of a "GetFilteredUsageEvents" reply.
std::optional<UsageEvent> event_of(const Json& e) {
  // An event without a usable time is dropped, since it could not be placed in a cycle. This also
  // turns away entries that are not objects.
  auto ts = number(e, "timestamp");
  auto ts_ms = ts ? whole(*ts) : std::nullopt;
  if (!ts_ms) return std::nullopt;
  UsageEvent ev;
  ev.ts_ms = *ts_ms;
  if (auto m = e.find("model"); m != e.end() && m->is_string()) ev.model = m->get<std::string>();
  const Json usage = e.is_object() && e.contains("tokenUsage") ? e["tokenUsage"] : Json::object();
  std::uint64_t input = count(usage, "inputTokens"), write = count(usage, "cacheWriteTokens"),
                read = count(usage, "cacheReadTokens"), output = count(usage, "outputTokens");
  // The stored input includes cache writes and reads, which value() later subtracts again. With
  // 100 input, 20 written, 300 read and 50 output, input becomes 420 and total 470.
  const std::uint64_t all_input = saturating::sum({input, write, read});
  ev.raw = Raw{all_input, read, write, output, 0, saturating::plus(all_input, output)};
  ev.cents = number(usage, "totalCents").value_or(0.0);
  return ev;
}

// Collects the events from `start_ms` to `now`. An error on one page fails the whole fetch and
// drops the pages before it. When the page cap is reached first, the events are returned with
// `complete` still false, so stale() asks for a new fetch next time.
std::expected<EventsFile, Fail> fetch_events(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& home, std::int64_t start_ms,
                                             std::int64_t now) {
  EventsFile f;
  f.since_ms = start_ms;
  f.checked = now;
  std::size_t received = 0;
  for (int page = 1; page <= EVENTS_MAX_PAGES; ++page) {
    Json body = {{"startDate", std::to_string(start_ms)},
                 {"endDate", std::to_string(now * 1000)},
                 {"page", page},
                 {"pageSize", EVENTS_PAGE_SIZE}};
    auto reply = request(data_dir, home, "GetFilteredUsageEvents", body, now);
    if (!reply) return std::unexpected(reply.error());
    const Json list = reply->is_object() && reply->contains("usageEventsDisplay") ? (*reply)["usageEventsDisplay"]
                                                                                 : Json::array();
    if (!list.is_array()) return std::unexpected(fail("Cursor reply unreadable"));
    for (const Json& e : list)
      if (auto ev = event_of(e)) f.events.push_back(std::move(*ev));
    // Counts the entries received, not the events kept, because the service's total includes those
    // that event_of drops.
    received += list.size();
    // The service may send fewer events a page than asked: with its count of them all, a short
    // page is not yet the last one.
    auto total = number(*reply, "totalUsageEventsCount");
    // With a total of 700 and pages of 300, 300 and 100, the sum reaches 700 on the third page and
    // paging ends. Without a total, a page of fewer than 500 ends it. An empty page ends it in
    // both cases, as nothing more would come.
    if (list.empty() || (total ? double(received) >= *total : list.size() < std::size_t(EVENTS_PAGE_SIZE))) {
      f.complete = true;
      break;
    }
  }
  return f;
}

// An event exactly at `start_ms` is kept.
std::vector<UsageEvent> from_start(std::vector<UsageEvent> events, std::int64_t start_ms) {
  std::erase_if(events, [&](const UsageEvent& e) { return e.ts_ms < start_ms; });
  return events;
}

}  // namespace

std::expected<Json, Fail> request(const std::filesystem::path& data_dir, const std::filesystem::path& home,
                                  const std::string& method, const Json& body, std::int64_t now) {
  // Comes before access_token(), so the login is not read until approval is on disk.
  if (!approved(data_dir, home)) return std::unexpected(fail("Cursor Keychain access not approved"));
  if (!method_name_ok(method)) return std::unexpected(fail("Cursor request failed"));
  auto base = http::base_url(API_OVERRIDE, DEFAULT_API);
  if (!base) return std::unexpected(fail(base.error()));
  auto token = access_token();
  if (!token) return std::unexpected(token.error());

  http::Request req;
  req.method = "POST";
  req.url = *base + SERVICE_PATH + method;
  req.timeout = std::chrono::seconds(20);
  req.headers = {{"Authorization", "Bearer " + *token},
                 {"Content-Type", "application/json"},
                 {"Connect-Protocol-Version", "1"}};
  req.body = jsonio::compact(body);
  auto got = http::send(req);
  if (!got) return std::unexpected(fail("Cursor unreachable"));
  if (got->status == 401) return std::unexpected(fail("Cursor login expired"));
  // The one failure here that sets the last field of Fail to true and may carry a retry time; the
  // others go through fail(), which leaves the time empty and the field false.
  if (got->status == 429) {
    std::optional<std::int64_t> retry;
    if (auto after = got->header("retry-after")) retry = http::retry_after(*after, now);
    return std::unexpected(Fail{"Cursor rate limited", retry, true});
  }
  if (got->status < 200 || got->status > 299)
    return std::unexpected(fail("Cursor request failed (HTTP " + std::to_string(got->status) + ")"));
  auto parsed = jsonio::parse(got->body);
  if (!parsed) return std::unexpected(fail("Cursor reply unreadable"));
  return std::move(*parsed);
}

// Builds the windows a reply has figures for, in the order Plan, Auto, API, On-demand. A missing
// figure leaves its window out, and a reply that yields none is an error rather than an empty
// list.
std::expected<std::vector<Win>, Fail> windows(const Json& reply) {
  std::vector<Win> out;
  std::optional<std::int64_t> resets;
  // The service gives milliseconds, while `resets_at` holds seconds.
  if (auto end = number(reply, "billingCycleEnd")) resets = whole(*end / 1000);
  const Json plan = reply.is_object() && reply.contains("planUsage") ? reply["planUsage"] : Json();
  if (plan.is_object()) {
    std::optional<double> used = number(plan, "totalPercentUsed");
    if (!used) {
      // Connect's JSON leaves a zero out: a limit without a spend is a limit not yet used.
      auto limit = number(plan, "limit");
      // A limit of 2000 with 500 spent gives 25 percent used, so 75 left. The check for a positive
      // limit also prevents a division by zero.
      if (limit && *limit > 0) used = 100.0 * number(plan, "includedSpend").value_or(0.0) / *limit;
    }
    if (auto w = percent_window("Plan", used, resets)) out.push_back(*w);
    if (auto w = percent_window("Auto", number(plan, "autoPercentUsed"), resets)) out.push_back(*w);
    if (auto w = percent_window("API", number(plan, "apiPercentUsed"), resets)) out.push_back(*w);
  }
  const Json spend = reply.is_object() && reply.contains("spendLimitUsage") ? reply["spendLimitUsage"] : Json();
  if (auto limit = number(spend, "individualLimit"); limit && *limit > 0) {
    std::optional<double> used = number(spend, "individualUsed");
    if (!used) {
      // With a limit of 50 and 20 remaining, 30 is used and the window shows 40 percent left.
      if (auto left = number(spend, "individualRemaining")) used = *limit - *left;
    }
    if (used) out.push_back(Win{"On-demand", std::clamp(100.0 * (1.0 - *used / *limit), 0.0, 100.0), resets});
  }
  if (out.empty()) return std::unexpected(fail("Cursor usage unavailable"));
  return out;
}

// Either marker file is enough. An empty home is skipped, since its path would be relative to the
// current folder. The error code overload keeps a file system error from throwing, and such an
// error counts as not approved.
bool approved(const std::filesystem::path& data_dir, const std::filesystem::path& home) {
  std::error_code ec;
  return (!home.empty() &&
          std::filesystem::exists(home / ".local/share/mulvo-personal/accounts/cursor-keychain-approved", ec)) ||
         std::filesystem::exists(data_dir / "cursor-keychain-approved", ec);
}

// Takes the cycle start as one calendar month before the reset, at the same time of day. Gives
// nothing when no Cursor row is cached or none of the chosen row's windows has a reset time.
std::optional<std::int64_t> cycle_start_ms(const std::filesystem::path& data_dir) {
  using namespace std::chrono;
  cache::Cache c = cache::load(data_dir);
  const Row* row = nullptr;
  for (const auto& [key, r] : c.accounts) {
    if (!agents::is(r.provider, agents::Id::cursor)) continue;
    // The first Cursor row stands in until an active one is found; after that, later rows do not
    // replace it.
    if (!row || (r.active && !row->active)) row = &r;
  }
  if (!row) return std::nullopt;
  for (const Win& w : row->windows) {
    if (!w.resets_at) continue;
    std::int64_t secs = *w.resets_at;
    std::int64_t days = secs / 86400, rest = secs % 86400;
    // Division rounds toward zero, so times before 1970 need a step down: -1 second gives day 0
    // and rest -1, corrected to day -1 and rest 86399.
    if (rest < 0) {
      rest += 86400;
      --days;
    }
    // About 8,200 years either way, which keeps the date within the years that std::chrono::year
    // can hold.
    if (days < -3'000'000 || days > 3'000'000) return std::nullopt;
    year_month_day ymd{sys_days{std::chrono::days{days}}};
    year_month month_before = year_month{ymd.year(), ymd.month()} - months{1};
    unsigned month_end = unsigned(year_month_day_last{month_before.year(), month_day_last{month_before.month()}}.day());
    // The day is cut to the length of the shorter month: a reset on 31 March 2024 gives a start on
    // 29 February 2024.
    year_month_day start{month_before.year(), month_before.month(), day{std::min(unsigned(ymd.day()), month_end)}};
    if (!start.ok()) return std::nullopt;
    return (sys_days{start}.time_since_epoch().count() * 86400 + rest) * 1000;
  }
  return std::nullopt;
}

// With `fetch` false the stored events are returned however old they are. With it true, a stale
// file is replaced first, and if that fails, older events are still preferred to an error,
// provided there are some.
std::expected<std::vector<UsageEvent>, std::string> usage_events(const std::filesystem::path& data_dir,
                                                                 const std::filesystem::path& home,
                                                                 std::int64_t start_ms, std::int64_t now,
                                                                 bool fetch) {
  std::optional<EventsFile> cached = read_events(data_dir);
  if (fetch && stale(cached, start_ms, now)) {
    auto fetched = fetch_events(data_dir, home, start_ms, now);
    if (fetched) {
      // Saved even when incomplete, so a later failed fetch has something to fall back on. A
      // failed write is ignored, because the fetched events are returned either way.
      Json doc = {{"since_ms", fetched->since_ms}, {"checked", fetched->checked}, {"complete", fetched->complete}};
      Json list = Json::array();
      for (const UsageEvent& e : fetched->events) list.push_back(event_json(e));
      doc["events"] = std::move(list);
      (void)files::write_private(data_dir / EVENTS_FILE, jsonio::compact(doc));
      return from_start(std::move(fetched->events), start_ms);
    }
    if (cached && !cached->events.empty()) return from_start(std::move(cached->events), start_ms);
    return std::unexpected(fetched.error().message);
  }
  if (!cached) return std::unexpected(std::string(NOT_FETCHED));
  // The file may reach back further than this caller asked, so earlier events are cut here.
  return from_start(std::move(cached->events), start_ms);
}

bool events_stale(const std::filesystem::path& data_dir, const std::filesystem::path& home,
                  std::int64_t start_ms, std::int64_t now) {
  // Without approval a fetch would be refused, so no refresh is reported as due.
  if (!approved(data_dir, home)) return false;
  return stale(read_events(data_dir), start_ms, now);
}

std::expected<double, std::string> monthly_cost(const std::filesystem::path& data_dir,
                                                const std::filesystem::path& home, std::int64_t start_ms,
                                                std::int64_t now) {
  auto events = usage_events(data_dir, home, start_ms, now, true);
  if (!events) {
    if (events.error() == NOT_FETCHED) return std::unexpected(events.error());
    return std::unexpected(std::string("Cursor spending unavailable"));
  }
  double sum = 0;
  for (const UsageEvent& e : *events) sum += value(e.model, e.raw, e.cents);
  // Only the sum is rounded to cents. Two events of 0.004 make 0.01, where rounding each one first
  // would give 0.
  return std::round(sum * 100.0) / 100.0;
}

// Dollars for one event: priced from its tokens when the model is in the embedded table, otherwise
// the service's `cents` divided by 100.
double value(const std::string& model, const Raw& raw, double cents) {
  auto price = usage::pricing::embedded().find(model);
  if (!price) return cents / 100.0;
  usage::entry::Usage u;
  // Leaves only the uncached input, as cache reads and writes are priced apart: 420 less 300 and
  // 20 gives 100. Stored counts that do not add up give 0 instead of wrapping round to a huge
  // unsigned number.
  u.input_tokens = raw.input >= raw.cached + raw.creation ? raw.input - raw.cached - raw.creation : 0;
  u.cache_creation_input_tokens = raw.creation;
  u.cache_read_input_tokens = raw.cached;
  u.output_tokens = raw.output;
  return usage::cost::with_pricing(u, usage::pricing::cache_reads_at_input_unless_listed(*price));
}

}  // namespace quota::cursor
