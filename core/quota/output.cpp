/*
 * Turns quota rows into report entries and converts between Unix seconds and the report's time
 * texts. `account` copies a row's fields, passes its windows through `shown` and its reset credits
 * through `reset_credit`, then picks one state from the row's loading flag, error, hint and fetch
 * time. `iso` and `parse_iso` do their own UTC arithmetic on civil days, while `local_time`
 * depends on the process's time zone. Times that can't be written come back as an empty optional
 * or empty text.
 */
#include "core/quota/output.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/saturating.h"

namespace quota::output {

namespace {

// A window whose reset time has come has started again: the share kept from before it says
// nothing of the share now, so it is shown as unknown (as the fleet shows it) until the next
// reading.
QuotaWindow shown(const Win& win, const std::map<std::string, std::int64_t>& observed, std::int64_t now) {
  QuotaWindow out;
  out.label = win.label;
  out.left = win.left;
  if (win.resets_at) {
    out.resets_at = iso(*win.resets_at);
    // Local text is made only when the UTC text exists, so an instant out of range shows neither.
    if (out.resets_at) out.resets_local = local_time(*win.resets_at);
    if (now >= *win.resets_at) out.left.reset();
  }
  if (auto it = observed.find(win.label); it != observed.end()) out.observed_at = iso(it->second);
  return out;
}

QuotaWindow reset_credit(const char* label, std::int64_t at) {
  QuotaWindow out;
  out.label = label;
  out.resets_at = iso(at);
  if (out.resets_at) out.resets_local = local_time(at);
  return out;
}

// A span running past the end gives false, so `parse_iso` can test positions before it knows the
// text is long enough.
bool digits(const std::string& s, size_t pos, size_t n) {
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Expects a span that `digits` has accepted; it checks neither bounds nor characters itself.
int number(const std::string& s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

QuotaAccount account(const Row& row, std::int64_t now) {
  QuotaAccount out;
  out.provider = row.provider;
  out.name = row.name;
  out.active = row.active;
  out.switchable = row.switchable;
  out.tier = row.tier;
  if (row.fetched_at) out.fetched_at = iso(*row.fetched_at);
  for (std::int64_t at : row.resets) out.resets.push_back(reset_credit("reset", at));
  for (std::int64_t at : row.fable_resets) out.resets.push_back(reset_credit("fable reset", at));
  for (const Win& w : row.windows) out.windows.push_back(shown(w, row.window_observed, now));
  out.acct = row.acct;
  out.bound = row.bound;

  using Kind = State::Kind;
  // The order decides what is shown: loading hides a recorded error, and an error hides the age of
  // the data. The windows filled above stay in the entry in every state.
  if (row.loading) {
    out.state.kind = Kind::Loading;
    out.note = "refreshing";
  } else if (row.error) {
    out.state.kind = Kind::Error;
    out.state.text = *row.error;
    out.note = *row.error;
  } else if (!row.fetched_at && row.hint) {
    out.state.kind = Kind::NotSetUp;
    out.state.text = *row.hint;
  } else if (!row.fetched_at) {
    // Past this branch `fetched_at` has a value, which the age tests below rely on. Data fetched
    // 300 s ago is still ok; at 301 s it is stale, with the note "updated 5 min ago".
    out.state.kind = Kind::NeverFetched;
  } else if (saturating::minus(now, *row.fetched_at) <= STALE_AFTER_SECS) {
    out.state.kind = Kind::Ok;
  } else {
    out.state.kind = Kind::Stale;
    out.state.age_secs = saturating::minus(now, *row.fetched_at);
    out.note = stale_note(out.state.age_secs);
  }
  return out;
}

std::string stale_note(std::int64_t age_secs) { return "updated " + std::to_string(age_secs / 60) + " min ago"; }

std::optional<std::string> iso(std::int64_t secs) {
  using namespace std::chrono;
  constexpr std::int64_t DAY = 86400;
  std::int64_t days = secs / DAY, rest = secs % DAY;
  // Division rounds towards zero, so times before 1970 need a borrowed day: -1 gives day 0 and
  // rest -1, corrected to day -1 and 86399, which is 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += DAY;
    --days;
  }
  constexpr std::int64_t FIRST = sys_days{year{-32767} / January / 1}.time_since_epoch().count();
  constexpr std::int64_t LAST = sys_days{year{32767} / December / 31}.time_since_epoch().count();
  // Tested before the calendar conversion, since `std::chrono::year` can't hold years beyond this
  // range.
  if (days < FIRST || days > LAST) return std::nullopt;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  int y = int(ymd.year());
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ", y, unsigned(ymd.month()),
                unsigned(ymd.day()), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return std::string(buf);
}

std::optional<std::int64_t> parse_iso(const std::string& s) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SS, optional .fraction, then Z or +HH:MM / -HH:MM.
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2) || s[13] != ':' ||
      !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
    return std::nullopt;
  // The date and time take 19 characters; the length test above guarantees at least one more for
  // the fraction or zone.
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // The fraction needs at least one digit but is then dropped: 12:00:00.999Z gives the same
    // second as 12:00:00Z.
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-') && digits(s, pos + 1, 2) &&
             pos + 3 < s.size() && s[pos + 3] == ':' && digits(s, pos + 4, 2)) {
    int hh = number(s, pos + 1, 2), mm = number(s, pos + 4, 2);
    if (hh > 23 || mm > 59) return std::nullopt;
    // Positive east of UTC and subtracted at the end: 12:00:00+02:00 gives 7200 and so 10:00:00
    // UTC.
    offset = (hh * 3600 + mm * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left after the zone makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;
  year_month_day ymd{year{number(s, 0, 4)}, month{unsigned(number(s, 5, 2))},
                     day{unsigned(number(s, 8, 2))}};
  int hh = number(s, 11, 2), mi = number(s, 14, 2), ss = number(s, 17, 2);
  // `ok` rejects dates such as 30 February. Second 60 is accepted for leap seconds, and 23:59:60
  // comes out as the next day's midnight.
  if (!ymd.ok() || hh > 23 || mi > 59 || ss > 60) return std::nullopt;
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  return days * 86400 + hh * 3600 + mi * 60 + ss - offset;
}

Machine machine_of(const machine::Info& info) { return Machine{info.id, info.label, info.version}; }

std::string local_time(std::int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  tzset();  // follow a changed TZ; localtime_r alone may keep the zone it read first
  if (localtime_r(&t, &tm) == nullptr) return {};
  char buf[64];
  // `strftime` returns 0 when the text doesn't fit, which gives an empty string here.
  size_t n = std::strftime(buf, sizeof buf, "%b %d, %H:%M", &tm);
  return std::string(buf, n);
}

}  // namespace quota::output
