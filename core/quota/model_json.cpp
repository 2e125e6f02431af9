#include "quota/model_json.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

using jsonio::Json;

[[noreturn]] void bad(const std::string& key, const char* want) {
  throw std::runtime_error("invalid type for `" + key + "`: expected " + want);
}

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) throw std::runtime_error(std::string("expected an object holding `") + key + "`");
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const Json& required(const Json& j, const char* key) {
  const Json* m = member(j, key);
  if (!m) throw std::runtime_error(std::string("missing field `") + key + "`");
  return *m;
}

std::string as_string(const Json& v, const char* key) {
  if (!v.is_string()) bad(key, "a string");
  return v.get<std::string>();
}

bool as_bool(const Json& v, const char* key) {
  if (!v.is_boolean()) bad(key, "a boolean");
  return v.get<bool>();
}

std::int64_t as_i64(const Json& v, const char* key) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
      bad(key, "a 64-bit integer");
    return v.get<std::int64_t>();
  }
  bad(key, "an integer");
}

std::uint64_t as_u64(const Json& v, const char* key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  bad(key, "an unsigned integer");
}

double as_double(const Json& v, const char* key) {
  if (!v.is_number()) bad(key, "a number");
  return v.get<double>();
}

// Optional members: absent or null is none.
std::optional<std::string> opt_string(const Json& j, const char* key) {
  const Json* m = member(j, key);
  if (!m || m->is_null()) return std::nullopt;
  return as_string(*m, key);
}
std::optional<std::int64_t> opt_i64(const Json& j, const char* key) {
  const Json* m = member(j, key);
  if (!m || m->is_null()) return std::nullopt;
  return as_i64(*m, key);
}
std::optional<double> opt_double(const Json& j, const char* key) {
  const Json* m = member(j, key);
  if (!m || m->is_null()) return std::nullopt;
  return as_double(*m, key);
}
bool opt_bool(const Json& j, const char* key) {
  const Json* m = member(j, key);
  if (!m || m->is_null()) return false;
  return as_bool(*m, key);
}
std::string opt_text(const Json& j, const char* key) {
  return opt_string(j, key).value_or(std::string());
}

Json or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json or_null(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
// A non-finite number has no JSON form; it is written as null.
Json or_null(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? Json(*v) : Json(nullptr);
}

template <class T>
std::vector<T> list_of(const Json& j, const char* key, bool needed) {
  const Json* m = needed ? &required(j, key) : member(j, key);
  std::vector<T> out;
  if (!m || (!needed && m->is_null())) return out;
  if (!m->is_array()) bad(key, "an array");
  for (const Json& e : *m) out.push_back(e.get<T>());
  return out;
}

std::vector<std::int64_t> instants(const Json& j, const char* key) {
  const Json* m = member(j, key);
  std::vector<std::int64_t> out;
  if (!m || m->is_null()) return out;
  if (!m->is_array()) bad(key, "an array");
  for (const Json& e : *m) out.push_back(as_i64(e, key));
  return out;
}

}  // namespace

namespace quota {

void to_json(Json& j, const Win& v) {
  j = Json::object();
  j["label"] = v.label;
  j["left"] = or_null(v.left);
  j["resets_at"] = or_null(v.resets_at);
}

void from_json(const Json& j, Win& v) {
  v.label = as_string(required(j, "label"), "label");
  v.left = opt_double(j, "left");
  v.resets_at = opt_i64(j, "resets_at");
}

void to_json(Json& j, const Row& v) {
  j = Json::object();
  j["provider"] = v.provider;
  j["name"] = v.name;
  j["active"] = v.active;
  j["switchable"] = v.switchable;
  j["windows"] = v.windows;
  Json observed = Json::object();
  for (const auto& [label, at] : v.window_observed) observed[label] = at;
  j["window_observed"] = std::move(observed);
  j["resets"] = v.resets;
  j["fable_resets"] = v.fable_resets;
  j["fetched_at"] = or_null(v.fetched_at);
  j["last_attempt"] = or_null(v.last_attempt);
  j["error"] = or_null(v.error);
  j["retry_at"] = or_null(v.retry_at);
  j["rate_limited"] = v.rate_limited;
  j["tier"] = or_null(v.tier);
  j["acct"] = or_null(v.acct);
  j["direct"] = v.direct;
  j["generation"] = or_null(v.generation);
}

void from_json(const Json& j, Row& v) {
  v = Row{};
  v.provider = opt_text(j, "provider");
  v.name = opt_text(j, "name");
  v.active = opt_bool(j, "active");
  v.switchable = opt_bool(j, "switchable");
  v.windows = list_of<Win>(j, "windows", false);
  if (const Json* m = member(j, "window_observed"); m && !m->is_null()) {
    if (!m->is_object()) bad("window_observed", "an object");
    for (const auto& [label, at] : m->items()) v.window_observed[label] = as_i64(at, "window_observed");
  }
  v.resets = instants(j, "resets");
  v.fable_resets = instants(j, "fable_resets");
  v.fetched_at = opt_i64(j, "fetched_at");
  v.last_attempt = opt_i64(j, "last_attempt");
  v.error = opt_string(j, "error");
  v.retry_at = opt_i64(j, "retry_at");
  v.rate_limited = opt_bool(j, "rate_limited");
  v.tier = opt_string(j, "tier");
  v.acct = opt_string(j, "acct");
  v.direct = opt_bool(j, "direct");
  v.generation = opt_string(j, "generation");
}

}  // namespace quota

namespace quota::snapshot {

void to_json(Json& j, const Counts& v) {
  j = Json::object();
  j["input"] = v.input;
  j["output"] = v.output;
  j["cache_creation"] = v.cache_creation;
  j["cache_read"] = v.cache_read;
  if (v.cost && std::isfinite(*v.cost)) j["cost"] = *v.cost;
}

void from_json(const Json& j, Counts& v) {
  v.input = as_u64(required(j, "input"), "input");
  v.output = as_u64(required(j, "output"), "output");
  v.cache_creation = as_u64(required(j, "cache_creation"), "cache_creation");
  v.cache_read = as_u64(required(j, "cache_read"), "cache_read");
  v.cost = opt_double(j, "cost");
}

void to_json(Json& j, const Sess& v) {
  j = Json::object();
  j["session"] = v.session;
  Json models = Json::object();
  for (const auto& [model, counts] : v.models) models[model] = counts;
  j["models"] = std::move(models);
}

void from_json(const Json& j, Sess& v) {
  v.session = as_string(required(j, "session"), "session");
  const Json& models = required(j, "models");
  if (!models.is_object()) bad("models", "an object");
  v.models.clear();
  for (const auto& [model, counts] : models.items()) v.models[model] = counts.get<Counts>();
}

void to_json(Json& j, const Snapshot& v) {
  j = Json::object();
  j["schema"] = v.schema;
  Json sources = Json::object();
  sources["claude"] = v.claude;
  sources["codex"] = v.codex;
  j["sources"] = std::move(sources);
}

void from_json(const Json& j, Snapshot& v) {
  std::uint64_t schema = as_u64(required(j, "schema"), "schema");
  if (schema > UINT32_MAX) bad("schema", "a 32-bit unsigned integer");
  v.schema = static_cast<std::uint32_t>(schema);
  const Json& sources = required(j, "sources");
  v.claude = list_of<Sess>(sources, "claude", true);
  v.codex = list_of<Sess>(sources, "codex", true);
}

}  // namespace quota::snapshot

namespace quota::monthly {

void to_json(Json& j, const Costs& v) {
  j = Json::object();
  j["claude"] = or_null(v.claude);
  j["codex"] = or_null(v.codex);
  j["cursor"] = or_null(v.cursor);
}

void from_json(const Json& j, Costs& v) {
  v.claude = opt_double(j, "claude");
  v.codex = opt_double(j, "codex");
  v.cursor = opt_double(j, "cursor");
}

void to_json(Json& j, const Monthly& v) {
  j = Json::object();
  j["month"] = v.month;
  j["checked"] = v.checked;
  j["costs"] = v.costs;
  j["note"] = v.note;
  Json sources = Json::object();
  for (const auto& [name, snap] : v.sources) sources[name] = snap;
  j["sources"] = std::move(sources);
}

void from_json(const Json& j, Monthly& v) {
  v.month = as_string(required(j, "month"), "month");
  v.checked = as_i64(required(j, "checked"), "checked");
  v.costs = required(j, "costs").get<Costs>();
  v.note = opt_text(j, "note");
  v.sources.clear();
  if (const Json* m = member(j, "sources"); m && !m->is_null()) {
    if (!m->is_object()) bad("sources", "an object");
    for (const auto& [name, snap] : m->items()) v.sources[name] = snap.get<snapshot::Snapshot>();
  }
}

}  // namespace quota::monthly

namespace quota::output {

void to_json(Json& j, const QuotaWindow& v) {
  j = Json::object();
  j["label"] = v.label;
  j["left"] = or_null(v.left);
  j["resets_at"] = or_null(v.resets_at);
  j["resets_local"] = v.resets_local;
  if (v.observed_at) j["observed_at"] = *v.observed_at;
}

void from_json(const Json& j, QuotaWindow& v) {
  v.label = as_string(required(j, "label"), "label");
  v.left = opt_double(j, "left");
  v.resets_at = opt_string(j, "resets_at");
  v.resets_local = opt_text(j, "resets_local");
  v.observed_at = opt_string(j, "observed_at");
}

namespace {
constexpr std::pair<State::Kind, const char*> KINDS[] = {
    {State::Kind::Ok, "ok"},           {State::Kind::Stale, "stale"},
    {State::Kind::Loading, "loading"}, {State::Kind::NeverFetched, "never_fetched"},
    {State::Kind::Error, "error"},     {State::Kind::NotSetUp, "not_set_up"},
};
}  // namespace

void to_json(Json& j, const State& v) {
  j = Json::object();
  for (const auto& [kind, name] : KINDS)
    if (kind == v.kind) j["kind"] = name;
  if (v.kind == State::Kind::Stale) j["age_secs"] = v.age_secs;
  if (v.kind == State::Kind::Error) j["reason"] = v.text;
  if (v.kind == State::Kind::NotSetUp) j["hint"] = v.text;
}

void from_json(const Json& j, State& v) {
  std::string kind = as_string(required(j, "kind"), "kind");
  v = State{};
  bool known = false;
  for (const auto& [k, name] : KINDS) {
    if (kind == name) {
      v.kind = k;
      known = true;
    }
  }
  if (!known) throw std::runtime_error("unknown state kind " + jsonio::string_literal(kind));
  if (v.kind == State::Kind::Stale) v.age_secs = as_i64(required(j, "age_secs"), "age_secs");
  if (v.kind == State::Kind::Error) v.text = as_string(required(j, "reason"), "reason");
  if (v.kind == State::Kind::NotSetUp) v.text = as_string(required(j, "hint"), "hint");
}

void to_json(Json& j, const QuotaAccount& v) {
  j = Json::object();
  j["provider"] = v.provider;
  j["name"] = v.name;
  j["active"] = v.active;
  j["note"] = v.note;
  j["switchable"] = v.switchable;
  j["tier"] = or_null(v.tier);
  j["fetched_at"] = or_null(v.fetched_at);
  j["resets"] = v.resets;
  j["windows"] = v.windows;
  j["state"] = v.state;
  j["acct"] = or_null(v.acct);
  if (v.bound) j["bound"] = true;
}

void from_json(const Json& j, QuotaAccount& v) {
  v.provider = as_string(required(j, "provider"), "provider");
  v.name = as_string(required(j, "name"), "name");
  v.active = opt_bool(j, "active");
  v.note = opt_text(j, "note");
  v.switchable = opt_bool(j, "switchable");
  v.tier = opt_string(j, "tier");
  v.fetched_at = opt_string(j, "fetched_at");
  v.resets = list_of<QuotaWindow>(j, "resets", false);
  v.windows = list_of<QuotaWindow>(j, "windows", false);
  v.state = required(j, "state").get<State>();
  v.acct = opt_string(j, "acct");
  v.bound = opt_bool(j, "bound");
}

void to_json(Json& j, const Machine& v) {
  j = Json::object();
  j["id"] = or_null(v.id);
  j["label"] = v.label;
  j["version"] = v.version;
}

void from_json(const Json& j, Machine& v) {
  v.id = opt_string(j, "id");
  v.label = as_string(required(j, "label"), "label");
  v.version = as_string(required(j, "version"), "version");
}

void to_json(Json& j, const Estimated& v) {
  j = Json::object();
  j["claude"] = v.claude;
  j["codex"] = v.codex;
  j["cursor"] = v.cursor;
}

void from_json(const Json& j, Estimated& v) {
  v.claude = opt_bool(j, "claude");
  v.codex = opt_bool(j, "codex");
  v.cursor = opt_bool(j, "cursor");
}

void to_json(Json& j, const Usage& v) {
  j = Json::object();
  j["month"] = v.month;
  j["sessions"] = v.sessions;
}

void from_json(const Json& j, Usage& v) {
  v.month = as_string(required(j, "month"), "month");
  v.sessions = required(j, "sessions").get<snapshot::Snapshot>();
}

void to_json(Json& j, const QuotaReport& v) {
  j = Json::object();
  j["schema"] = v.schema;
  if (v.machine) j["machine"] = *v.machine;
  j["generated_at"] = v.generated_at;
  j["accounts"] = v.accounts;
  j["monthly_costs"] = v.monthly_costs;
  j["monthly_note"] = v.monthly_note;
  j["monthly_estimated"] = v.monthly_estimated;
  if (v.usage) j["usage"] = *v.usage;
}

void from_json(const Json& j, QuotaReport& v) {
  std::uint64_t schema = as_u64(required(j, "schema"), "schema");
  if (schema > UINT32_MAX) bad("schema", "a 32-bit unsigned integer");
  v.schema = static_cast<std::uint32_t>(schema);
  v.machine.reset();
  if (const Json* m = member(j, "machine"); m && !m->is_null()) v.machine = m->get<Machine>();
  v.generated_at = as_string(required(j, "generated_at"), "generated_at");
  v.accounts = list_of<QuotaAccount>(j, "accounts", true);
  v.monthly_costs = {};
  if (const Json* m = member(j, "monthly_costs"); m && !m->is_null()) v.monthly_costs = m->get<monthly::Costs>();
  v.monthly_note = opt_text(j, "monthly_note");
  v.monthly_estimated = {};
  if (const Json* m = member(j, "monthly_estimated"); m && !m->is_null())
    v.monthly_estimated = m->get<Estimated>();
  v.usage.reset();
  if (const Json* m = member(j, "usage"); m && !m->is_null()) v.usage = m->get<Usage>();
}

}  // namespace quota::output

namespace quota::cache {

void to_json(Json& j, const Cache& v) {
  j = Json::object();
  Json accounts = Json::object();
  for (const auto& [key, row] : v.accounts) accounts[key] = row;
  j["accounts"] = std::move(accounts);
  j["monthly"] = v.monthly ? Json(*v.monthly) : Json(nullptr);
}

void from_json(const Json& j, Cache& v) {
  v = Cache{};
  if (const Json* m = member(j, "accounts"); m && !m->is_null()) {
    if (!m->is_object()) bad("accounts", "an object");
    for (const auto& [key, row] : m->items()) v.accounts[key] = row.get<Row>();
  }
  if (const Json* m = member(j, "monthly"); m && !m->is_null()) v.monthly = m->get<monthly::Monthly>();
}

std::optional<Json> read_json_value(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto parsed = jsonio::parse_strict(text.str());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace quota::cache
