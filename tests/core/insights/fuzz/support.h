// What the fuzz targets of the insights readers share: a scratch file for the scanners, which
// read files, and the promise every reader of hourly activity keeps.
#pragma once
#include <cmath>
#include <cstdlib>

#include "core/insights/activity.h"
#include "tests/support/fuzz.h"

namespace insights_fuzz {

using fuzz_support::Scratch;

// Every hour holds at most 10 finite, non-negative numbers; aborts otherwise.
inline void check_hours(const insights::activity::Map& map) {
  for (const auto& [hour, values] : map) {
    if (values.size() > 10) std::abort();
    for (double v : values)
      if (!std::isfinite(v) || v < 0) std::abort();
  }
}

}  // namespace insights_fuzz
