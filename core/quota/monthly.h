// The monthly cost record kept in `quota-cache.json` as `monthly`. Computing it belongs to the
// quota run; this header holds only the record.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "quota/snapshot.h"

namespace quota::monthly {

// The month's cost per provider in US dollars. JSON: {"claude", "codex", "cursor"}, each a number
// or null.
struct Costs {
  std::optional<double> claude;
  std::optional<double> codex;
  std::optional<double> cursor;

  bool operator==(const Costs&) const = default;
};

// JSON: {"month": "%Y-%m", "checked": Unix seconds, "costs", "note", "sources": {name: Snapshot}}.
struct Monthly {
  std::string month;
  std::int64_t checked = 0;
  Costs costs;
  std::string note;
  std::map<std::string, snapshot::Snapshot> sources;

  bool operator==(const Monthly&) const = default;
};

}  // namespace quota::monthly
