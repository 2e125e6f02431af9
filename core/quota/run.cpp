
#include "core/quota/run.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/accounts/claude.h"
#include "core/accounts/cursor.h"
#include "core/accounts/identity.h"
#include "core/accounts/native_claude.h"
#include "core/accounts/store.h"
#include "core/agents/table.h"
#include "core/jsonio.h"
#include "core/paths.h"
#include "core/quota/antigravity.h"
#include "core/quota/cache.h"
#include "core/quota/claude.h"
#include "core/quota/claude_direct_json.h"
#include "core/quota/codex.h"
#include "core/quota/cursor.h"
#include "core/quota/monthly.h"
#include "core/saturating.h"

namespace quota {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t CLAUDE_STALE_SECS = 300;
constexpr std::int64_t VERIFY_EVERY_SECS = 600;
constexpr const char* AGY_NOT_RUNNING = "Antigravity not running";
constexpr const char* HINT_NATIVE = "Set up this Claude account with native sign-in";
constexpr const char* HINT_IMPORT = "Import this Claude account for direct limits";
constexpr const char* HINT_CURSOR = "Limits show after this account has been active once";
constexpr const char* HINT_AGY = "Open Antigravity or run agy";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Fail fail(std::string message) { return Fail{std::move(message), std::nullopt, false}; }

// The account store lock as the accounts asked at the same time share it: the first fetch that
// needs it makes the single try, and once taken it is kept until every lane of the run has ended.
// Letting it go in between would not be safe: a program another lane is starting holds a copy of
// the lock's descriptor until it has replaced itself with its program, so a fetch that tried the
// lock again in that moment would find it busy and skip its account.
class SharedStoreLock {
 public:
  explicit SharedStoreLock(const fs::path& data_dir) : data_dir_(data_dir) {}

  // Whether the lock is held; false when another process holds it (the account is then skipped
  // this time).
  bool take() {
    std::lock_guard guard(mutex_);
    if (!lock_) lock_ = accounts::store::try_lock(data_dir_);
    return lock_.has_value();
  }

 private:
  const fs::path& data_dir_;
  std::mutex mutex_;
  std::optional<fsutil::FileLock> lock_;
};

struct Ctx {
  const fs::path& data_dir;
  const fs::path& home;
  std::int64_t now;
  SharedStoreLock& store_lock;
};

// Forgets everything the row knew about an account, keeping what the reference gave it.
void reset_for(Row& row, std::optional<std::string> acct) {
  Row fresh;
  fresh.provider = std::move(row.provider);
  fresh.name = std::move(row.name);
  fresh.tier = std::move(row.tier);
  fresh.active = row.active;
  fresh.switchable = row.switchable;
  fresh.acct = std::move(acct);
  row = std::move(fresh);
}

void codex_rule(Row& row, const AccountRef& ref, bool forced, const Ctx& ctx) {
  if (!due(row, ctx.now, fresh_secs("codex", ref.active), forced)) return;
  if (!ctx.store_lock.take()) return;
  if (ref.switchable) {
    if (auto saved = accounts::saved_codex_acct(ref.name); saved && saved != row.acct) reset_for(row, saved);
  }
  row.last_attempt = ctx.now;
  Outcome outcome = ref.switchable
                        ? codex::fetch_saved(ref.name, row.acct, ref.active, ctx.data_dir, ctx.home)
                        : codex::fetch_live(row.acct, ctx.home);
  apply(row, outcome, unix_now());
}

void cursor_rule(Row& row, const AccountRef& ref, bool forced, const Ctx& ctx) {
  if (!ref.active) {
    if (!row.fetched_at) row.hint = HINT_CURSOR;
    return;
  }
  if (!due(row, ctx.now, fresh_secs("cursor", true), forced)) return;
  // The references may be older than a switch made since: the live login's figures go to a saved
  // alias only while that login is of the alias's account, checked under the account lock so that
  // no switch runs before the request has read its token.
  if (ref.switchable) {
    if (!ctx.store_lock.take()) return;
    auto meta = accounts::store::load();
    if (!meta) return;
    const accounts::store::Entry* entry = meta->find(accounts::Agent::cursor, ref.name);
    if (entry != nullptr && entry->identity) {
      auto live = accounts::cursor::read_live();
      auto user = live ? accounts::cursor::identity(*live) : std::nullopt;
      if (user && *user != *entry->identity) return;
    }
  }
  row.last_attempt = ctx.now;
  auto reply = cursor::request(ctx.data_dir, ctx.home, "GetCurrentPeriodUsage", jsonio::Json::object(), ctx.now);
  if (!reply) return apply(row, std::unexpected(reply.error()), unix_now());
  auto windows = cursor::windows(*reply);
  if (!windows) return apply(row, std::unexpected(windows.error()), unix_now());
  apply(row, Fetched{std::move(*windows), {}, std::nullopt}, unix_now());
}

void antigravity_rule(Row& row, bool forced, const Ctx& ctx) {
  if (due(row, ctx.now, fresh_secs("antigravity", true), forced)) {
    row.last_attempt = ctx.now;
    auto status = antigravity::fetch(ctx.home);
    if (!status) {
      // A machine where Antigravity never answered is not failing: it is just not in use.
      if (!(status.error().message == AGY_NOT_RUNNING && !row.fetched_at))
        apply(row, std::unexpected(status.error()), unix_now());
    } else {
      if (status->email) {
        std::string email = *status->email;
        for (char& c : email)
          if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        std::string acct = accounts::identity::acct(std::string_view("antigravity"), email);
        if (row.acct && *row.acct != acct) {
          row.windows.clear();
          row.window_observed.clear();
          row.tier.reset();
        }
        row.name = *status->email;
        row.acct = acct;
      }
      apply(row, status->fetched, unix_now());
    }
  }
  if (!row.fetched_at && !row.error) row.hint = HINT_AGY;
}

// The direct OAuth read of a Claude account's committed native profile.
std::expected<claude_direct::Usage, Fail> claude_direct_fetch(const AccountRef& ref, bool verification,
                                                              std::int64_t now) {
  auto committed = accounts::native_claude::committed(ref.name);
  if (!committed || !*committed) return std::unexpected(fail("Claude profile unavailable"));
  if (!ref.acct || (*committed)->acct != *ref.acct) return std::unexpected(fail("Claude profile identity changed"));
  auto uuid = accounts::native_claude::committed_account_uuid(ref.name);
  if (!uuid) return std::unexpected(fail("Claude profile unavailable"));
  if (!*uuid) return std::unexpected(fail(claude_direct::fetch::PROFILE_IDENTITY_UNAVAILABLE));
  auto stored = claude_direct::source((*committed)->config_dir);
  if (!stored) return std::unexpected(stored.error());
  if (verification && claude_direct::fetch::needs_refresh(stored->credential, now)) {
    // A verification never refreshes: it checks with the live login while the profile's expires.
    auto live = accounts::claude::read_live();
    if (!live) return std::unexpected(fail(claude_direct::fetch::CREDENTIALS_UNAVAILABLE));
    stored->credential = std::move(*live);
  }
  return claude_direct::read(*stored, **uuid, now, !verification);
}

void claude_rule(Row& row, const AccountRef& ref, bool forced, const Ctx& ctx) {
  row.bound = row.direct && row.fetched_at && row.acct;
  // Times after the clock were written before it went back: they tell nothing of the data's age,
  // and a reading taken since is newer than any of them.
  const std::int64_t clock = unix_now();
  const bool ahead = (row.fetched_at && *row.fetched_at > clock) || (row.last_attempt && *row.last_attempt > clock);
  if (ahead) forget_observed_after(row.window_observed, clock);
  if (ref.active && ref.acct) {
    // A reading dated after the clock was saved while the clock ran ahead: its figures are of no
    // known age, and taken they would stand as current until the clock passed them. The next
    // status line replaces it.
    if (auto reading = claude::read_live(ctx.data_dir, ctx.home, ref.name);
        reading && reading->updated_at <= clock &&
        (!row.fetched_at || ahead || reading->updated_at > *row.fetched_at)) {
      merge_windows(row.windows, row.window_observed, reading->windows, reading->updated_at, &reading->observed);
      row.fetched_at = reading->updated_at;
      row.error.reset();
      row.bound = true;
    }
  }

  enum class Kind { None, Normal, Verify } kind = Kind::None;
  if (!row.fetched_at) {
    if (!ref.acct)
      row.hint = HINT_NATIVE;
    else if (row.generation && due(row, ctx.now, fresh_secs("claude", ref.active), forced))
      kind = Kind::Normal;
  } else if (ref.acct && row.generation) {
    std::int64_t age = saturating::minus(ctx.now, *row.fetched_at);
    if (age >= CLAUDE_STALE_SECS || ahead) {
      if (due(row, ctx.now, fresh_secs("claude", ref.active), forced)) kind = Kind::Normal;
    } else if ((!row.last_attempt || saturating::minus(ctx.now, *row.last_attempt) >= VERIFY_EVERY_SECS) &&
               !retry_pending(row, ctx.now)) {
      kind = Kind::Verify;
    }
  }

  if (kind != Kind::None) {
    if (ctx.store_lock.take()) {
      row.last_attempt = ctx.now;
      row.direct = true;
      auto got = claude_direct_fetch(ref, kind == Kind::Verify, ctx.now);
      if (got) {
        row.fable_resets = got->fable_resets;
        apply(row, got->fetched, unix_now());
        row.bound = true;
      } else if (kind == Kind::Normal) {
        apply(row, std::unexpected(got.error()), unix_now());
      } else {
        row.retry_at = got.error().retry_at.value_or(ctx.now + VERIFY_EVERY_SECS);
      }
    }
  }
  if (ref.acct && !row.generation && !row.fetched_at) row.hint = HINT_IMPORT;
}

using Rule = void (*)(Row& row, const AccountRef& ref, bool forced, const Ctx& ctx);

// How each agent's accounts are asked.
constexpr auto RULES = std::to_array<agents::For<Rule>>({
    {agents::Id::claude, claude_rule},
    {agents::Id::codex, codex_rule},
    {agents::Id::cursor, cursor_rule},
    {agents::Id::antigravity, [](Row& row, const AccountRef&, bool forced, const Ctx& ctx) { antigravity_rule(row, forced, ctx); }},
});
static_assert(agents::in_order(RULES));

void ask(Row& row, const AccountRef& ref, bool forced, const Ctx& ctx) {
  if (auto agent = agents::find(ref.provider)) RULES[agents::index(*agent)].part(row, ref, forced, ctx);
}

// The accounts whose provider calls may overlap go to different lanes; the accounts of one lane
// are asked one after another, in report order. A saved Codex login that is not live runs its
// own app-server in a private home, so each is a lane of its own; the live Codex login (whose
// token an app-server may rotate in ~/.codex) is one lane, and so is each other provider: Claude
// spaces its usage requests, Cursor and Antigravity answer only for the one live login.
std::string lane_of(const AccountRef& ref) {
  auto agent = agents::find(ref.provider);
  if (agent && agents::of(*agent).quota.lane_per_saved_login && ref.switchable && !ref.active)
    return ref.provider + ":" + ref.name;
  return ref.provider;
}

// Asks every lane at the same time: the calling thread takes the first, a kept worker each
// other one. Every lane has ended before it returns; the first exception of any is rethrown.
void ask_lanes(std::vector<std::pair<std::string, Row>>& rows, const std::vector<AccountRef>& refs,
               const std::vector<char>& forced, const Ctx& ctx) {
  std::map<std::string, std::vector<std::size_t>> by_lane;
  std::vector<std::vector<std::size_t>> lanes;
  for (std::size_t i = 0; i < refs.size(); ++i) by_lane[lane_of(refs[i])].push_back(i);
  for (auto& [name, lane] : by_lane) lanes.push_back(std::move(lane));

  std::mutex failed_lock;
  std::exception_ptr failed;
  auto run_lane = [&](const std::vector<std::size_t>& lane) {
    try {
      for (std::size_t i : lane) ask(rows[i].second, refs[i], forced[i] != 0, ctx);
    } catch (...) {
      std::lock_guard guard(failed_lock);
      if (!failed) failed = std::current_exception();
    }
  };
  {
    // A thread of its own per lane, not the report workers: a lane waits seconds on its
    // provider, and a job queued behind it on a shared worker would run only after it.
    std::vector<std::jthread> others;
    others.reserve(lanes.size());
    for (std::size_t l = 1; l < lanes.size(); ++l) {
      try {
        others.emplace_back([&run_lane, &lane = lanes[l]] { run_lane(lane); });
      } catch (const std::system_error&) {
        run_lane(lanes[l]);  // no thread to be had: this lane in turn
      }
    }
    if (!lanes.empty()) run_lane(lanes.front());
  }
  if (failed) std::rethrow_exception(failed);
}

output::QuotaReport report_of(const std::vector<std::pair<std::string, Row>>& rows,
                              const std::optional<monthly::Monthly>& monthly, std::int64_t now) {
  output::QuotaReport report;
  report.generated_at = output::iso(now).value_or("");
  for (const auto& [key, row] : rows) report.accounts.push_back(output::account(row, now));
  if (monthly) {
    report.monthly_costs = monthly->costs;
    report.monthly_note = monthly->note;
  }
  report.monthly_estimated.claude = report.monthly_costs.claude.has_value();
  report.monthly_estimated.codex = report.monthly_costs.codex.has_value();
  return report;
}

// The answer of a run that found the lock busy: the cache as it is, nothing asked, nothing written.
output::QuotaReport read_only(const refs::List& refs, const fs::path& data_dir, std::int64_t now) {
  cache::Cache cache = cache::load(data_dir);
  std::vector<std::pair<std::string, Row>> rows;
  for (const AccountRef& ref : sorted(refs.accounts)) {
    Row row = take_row(cache, ref);
    if (agents::is(ref.provider, agents::Id::claude)) {
      row.bound = row.direct && row.fetched_at && row.acct;
      if (!row.fetched_at && !ref.acct) row.hint = HINT_NATIVE;
    }
    bool spaced = saturating::minus(now, last_try(row)) >= SPACING_SECS;
    row.loading = spaced && (!retry_pending(row, now) || !row.rate_limited);
    rows.emplace_back(key(ref.provider, ref.name), std::move(row));
  }
  return report_of(rows, cache.monthly, now);
}

}  // namespace

Force refresh_flag(bool refresh) {
  return [refresh](const AccountRef&) { return refresh; };
}

std::expected<output::QuotaReport, fault::Error> run(const refs::List& refs, const fs::path& data_dir,
                                                     const fs::path& home, const Force& force, bool refresh) {
  const std::int64_t now = unix_now();
  auto opened = cache::open(data_dir);
  if (!opened) {
    if (opened.error().would_block) return read_only(refs, data_dir, now);
    return fault::fail(fault::Kind::storage_failed, opened.error().message);
  }
  fsutil::FileLock lock = std::move(opened->first);
  cache::Cache cache = std::move(opened->second);
  const cache::Cache as_loaded = cache;

  // The rows are taken and the force predicate asked here, on the calling thread; the lanes
  // only fill in their own rows.
  const std::vector<AccountRef> order = sorted(refs.accounts);
  std::vector<std::pair<std::string, Row>> kept;
  std::vector<char> forced;
  for (const AccountRef& ref : order) {
    kept.emplace_back(key(ref.provider, ref.name), take_row(cache, ref));
    forced.push_back(force && force(ref) ? 1 : 0);
  }
  {
    // The store lock, if a lane took it, is let go once the lanes have ended.
    SharedStoreLock store_lock(data_dir);
    const Ctx ctx{data_dir, home, now, store_lock};
    ask_lanes(kept, order, forced, ctx);
  }

  cache.monthly = monthly::get(cache.monthly, data_dir, home, refresh, now);
  output::QuotaReport report = report_of(kept, cache.monthly, now);

  // The cache keeps exactly the rows just shown, unless the accounts could not be listed: then
  // the rows not taken stay as they are, retry and rate-limit times included.
  if (refs.listed) cache.accounts.clear();
  for (auto& [k, row] : kept) cache.accounts.insert_or_assign(k, std::move(row));
  // A run that changed nothing stored (every account fresh, the estimate reused) leaves the file
  // alone: rewriting the same content would cost a flush to disk on every answer from the cache,
  // and fail where the data folder cannot be written.
  if (cache::same_file(cache, as_loaded)) return report;
  if (auto saved = cache::save(data_dir, cache); !saved) return fault::fail(fault::Kind::storage_failed, saved.error());
  return report;
}

std::expected<output::QuotaReport, fault::Error> collect(bool refresh) {
  return run(refs::current(), paths::data_dir(), paths::home(), refresh_flag(refresh), refresh);
}

std::expected<output::QuotaReport, fault::Error> refresh(const std::optional<std::string>& provider,
                                                         const std::optional<std::string>& account) {
  Force force = [provider, account](const AccountRef& ref) {
    return (!provider || *provider == ref.provider) && (!account || *account == ref.name);
  };
  return run(refs::current(), paths::data_dir(), paths::home(), force, !provider);
}

}  // namespace quota
