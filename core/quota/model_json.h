// JSON forms of the quota records, written once here. Writers keep the member orders given beside
// each type; readers ignore unknown members, take absent optional members as absent and reject a
// member of the wrong type (a repeated member is rejected by `jsonio::parse_strict`, which every
// reader of quota files and replies uses).
//
// The functions are found by nlohmann's argument-dependent lookup, so `json.get<QuotaReport>()`
// and `Json(report)` work; `read` wraps `get` and turns its exceptions into an error text.
#pragma once
#include <expected>
#include <string>

#include "jsonio.h"
#include "quota/cache.h"
#include "quota/model.h"
#include "quota/monthly.h"
#include "quota/output.h"
#include "quota/snapshot.h"

namespace quota {
void to_json(jsonio::Json& j, const Win& v);
void from_json(const jsonio::Json& j, Win& v);
void to_json(jsonio::Json& j, const Row& v);
void from_json(const jsonio::Json& j, Row& v);

// Reads `j` as a T; the error is the reader's message.
template <class T>
std::expected<T, std::string> read(const jsonio::Json& j) {
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}
}  // namespace quota

namespace quota::snapshot {
void to_json(jsonio::Json& j, const Counts& v);
void from_json(const jsonio::Json& j, Counts& v);
void to_json(jsonio::Json& j, const Sess& v);
void from_json(const jsonio::Json& j, Sess& v);
void to_json(jsonio::Json& j, const Snapshot& v);
void from_json(const jsonio::Json& j, Snapshot& v);
}  // namespace quota::snapshot

namespace quota::monthly {
void to_json(jsonio::Json& j, const Costs& v);
void from_json(const jsonio::Json& j, Costs& v);
void to_json(jsonio::Json& j, const Monthly& v);
void from_json(const jsonio::Json& j, Monthly& v);
}  // namespace quota::monthly

namespace quota::output {
void to_json(jsonio::Json& j, const QuotaWindow& v);
void from_json(const jsonio::Json& j, QuotaWindow& v);
void to_json(jsonio::Json& j, const State& v);
void from_json(const jsonio::Json& j, State& v);
void to_json(jsonio::Json& j, const QuotaAccount& v);
void from_json(const jsonio::Json& j, QuotaAccount& v);
void to_json(jsonio::Json& j, const Machine& v);
void from_json(const jsonio::Json& j, Machine& v);
void to_json(jsonio::Json& j, const Estimated& v);
void from_json(const jsonio::Json& j, Estimated& v);
void to_json(jsonio::Json& j, const Usage& v);
void from_json(const jsonio::Json& j, Usage& v);
void to_json(jsonio::Json& j, const QuotaReport& v);
void from_json(const jsonio::Json& j, QuotaReport& v);
}  // namespace quota::output

namespace quota::cache {
// {"accounts": {key: Row}, "monthly": Monthly or null}; written compactly.
void to_json(jsonio::Json& j, const Cache& v);
void from_json(const jsonio::Json& j, Cache& v);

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
