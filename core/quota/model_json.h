// JSON forms of the quota records, each described once below (see jsonio/record.h). Writers keep
// the member orders given here; readers ignore unknown members, take absent (or null) optional
// members as absent and reject a member of the wrong type (a repeated member is rejected by
// `jsonio::parse_strict`, which every reader of quota files and replies uses).
//
// nlohmann's conversions are brought into each namespace, so `json.get<QuotaReport>()` and
// `Json(report)` work; `read` returns the reader's message instead of throwing.
#pragma once
#include <expected>
#include <string>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/quota/cache.h"
#include "core/quota/model.h"
#include "core/quota/monthly.h"
#include "core/quota/output.h"
#include "core/quota/snapshot.h"

namespace quota {

using jsonio::record::from_json;
using jsonio::record::to_json;

inline auto json_binding(std::type_identity<Win>) {
  using namespace jsonio::record;
  return binding<Win>("a window", by_key, member("label", &Win::label), member("left", &Win::left, optional),
                      member("resets_at", &Win::resets_at, optional));
}

inline auto json_binding(std::type_identity<Row>) {
  using namespace jsonio::record;
  return binding<Row>("an account row", by_key,
      member("provider", &Row::provider, optional),
      member("name", &Row::name, optional),
      member("active", &Row::active, optional),
      member("switchable", &Row::switchable, optional),
      member("windows", &Row::windows, optional),
      member("window_observed", &Row::window_observed, optional),
      member("resets", &Row::resets, optional),
      member("fable_resets", &Row::fable_resets, optional),
      member("fetched_at", &Row::fetched_at, optional),
      member("last_attempt", &Row::last_attempt, optional),
      member("error", &Row::error, optional),
      member("retry_at", &Row::retry_at, optional),
      member("rate_limited", &Row::rate_limited, optional),
      member("tier", &Row::tier, optional),
      member("acct", &Row::acct, optional),
      member("direct", &Row::direct, optional),
      member("generation", &Row::generation, optional));
}

// Reads `j` as a T; the error is the reader's message. Types with a binding (and containers of
// them) read through it; a type with only nlohmann conversions reads through those.
template <class T>
std::expected<T, std::string> read(const jsonio::Json& j) {
  if constexpr (requires { jsonio::record::Codec<T>::write; }) {
    return jsonio::record::read<T>(j);
  } else {
    try {
      return j.get<T>();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
}

}  // namespace quota

namespace quota::snapshot {

using jsonio::record::from_json;
using jsonio::record::to_json;

// "cost" is written only when known.
inline auto json_binding(std::type_identity<Counts>) {
  using namespace jsonio::record;
  return binding<Counts>("token counts", by_key,
      member("input", &Counts::input),
      member("output", &Counts::output),
      member("cache_creation", &Counts::cache_creation),
      member("cache_read", &Counts::cache_read),
      member("cost", &Counts::cost, optional | omitted_when_empty));
}

inline auto json_binding(std::type_identity<Sess>) {
  using namespace jsonio::record;
  return binding<Sess>("a session", by_key, member("session", &Sess::session), member("models", &Sess::models));
}

// {"schema": n, "sources": {"claude": [...], "codex": [...]}}
inline auto json_binding(std::type_identity<Snapshot>) {
  using namespace jsonio::record;
  return binding<Snapshot>("a usage snapshot", by_key, member("schema", &Snapshot::schema),
                           group("sources", member("claude", &Snapshot::claude), member("codex", &Snapshot::codex)));
}

}  // namespace quota::snapshot

namespace quota::monthly {

using jsonio::record::from_json;
using jsonio::record::to_json;

inline auto json_binding(std::type_identity<Costs>) {
  using namespace jsonio::record;
  return binding<Costs>("monthly costs", by_key, member("claude", &Costs::claude, optional),
                        member("codex", &Costs::codex, optional), member("cursor", &Costs::cursor, optional));
}

inline auto json_binding(std::type_identity<Monthly>) {
  using namespace jsonio::record;
  return binding<Monthly>("a monthly estimate", by_key,
      member("month", &Monthly::month),
      member("checked", &Monthly::checked),
      member("costs", &Monthly::costs),
      member("note", &Monthly::note, optional),
      member("sources", &Monthly::sources, optional));
}

}  // namespace quota::monthly

namespace quota::output {

using jsonio::record::from_json;
using jsonio::record::to_json;

// A state is tagged by "kind" (see State).
jsonio::Json json_write(const State& state);
jsonio::record::Status read_json(const jsonio::Json& j, State& state, const jsonio::record::Where& at);

inline auto json_binding(std::type_identity<QuotaWindow>) {
  using namespace jsonio::record;
  return binding<QuotaWindow>("a quota window", by_key,
      member("label", &QuotaWindow::label),
      member("left", &QuotaWindow::left, optional),
      member("resets_at", &QuotaWindow::resets_at, optional),
      member("resets_local", &QuotaWindow::resets_local, optional),
      member("observed_at", &QuotaWindow::observed_at, optional | omitted_when_empty));
}

inline auto json_binding(std::type_identity<QuotaAccount>) {
  using namespace jsonio::record;
  return binding<QuotaAccount>("a quota account", by_key,
      member("provider", &QuotaAccount::provider),
      member("name", &QuotaAccount::name),
      member("active", &QuotaAccount::active, optional),
      member("note", &QuotaAccount::note, optional),
      member("switchable", &QuotaAccount::switchable, optional),
      member("tier", &QuotaAccount::tier, optional),
      member("fetched_at", &QuotaAccount::fetched_at, optional),
      member("resets", &QuotaAccount::resets, optional),
      member("windows", &QuotaAccount::windows, optional),
      member("state", &QuotaAccount::state),
      member("acct", &QuotaAccount::acct, optional),
      member("bound", &QuotaAccount::bound, optional | omitted_when_empty));
}

inline auto json_binding(std::type_identity<Machine>) {
  using namespace jsonio::record;
  return binding<Machine>("a machine", by_key, member("id", &Machine::id, optional),
                          member("label", &Machine::label), member("version", &Machine::version));
}

inline auto json_binding(std::type_identity<Estimated>) {
  using namespace jsonio::record;
  return binding<Estimated>("estimate flags", by_key, member("claude", &Estimated::claude, optional),
                            member("codex", &Estimated::codex, optional),
                            member("cursor", &Estimated::cursor, optional));
}

inline auto json_binding(std::type_identity<Usage>) {
  using namespace jsonio::record;
  return binding<Usage>("usage", by_key, member("month", &Usage::month), member("sessions", &Usage::sessions));
}

inline auto json_binding(std::type_identity<QuotaReport>) {
  using namespace jsonio::record;
  return binding<QuotaReport>("a quota report", by_key,
      member("schema", &QuotaReport::schema),
      member("machine", &QuotaReport::machine, optional | omitted_when_empty),
      member("generated_at", &QuotaReport::generated_at),
      member("accounts", &QuotaReport::accounts),
      member("monthly_costs", &QuotaReport::monthly_costs, optional),
      member("monthly_note", &QuotaReport::monthly_note, optional),
      member("monthly_estimated", &QuotaReport::monthly_estimated, optional),
      member("usage", &QuotaReport::usage, optional | omitted_when_empty));
}

}  // namespace quota::output

namespace quota::cache {

using jsonio::record::from_json;
using jsonio::record::to_json;

// {"accounts": {key: Row}, "monthly": Monthly or null}; written compactly.
inline auto json_binding(std::type_identity<Cache>) {
  using namespace jsonio::record;
  return binding<Cache>("the quota cache", by_key, member("accounts", &Cache::accounts, optional),
                        member("monthly", &Cache::monthly, optional));
}

// The file at `path` read strictly as a T; nothing when it is missing, unreadable, not JSON, or
// not a T. Never fails.
std::optional<jsonio::Json> read_json_value(const std::filesystem::path& path);
template <class T>
std::optional<T> read_json(const std::filesystem::path& path) {
  auto value = read_json_value(path);
  if (!value) return std::nullopt;
  auto parsed = quota::read<T>(*value);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace quota::cache
