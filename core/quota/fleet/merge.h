// The fleet merge: per-machine results into one document. Times read on another machine's clock
// are corrected by that machine's offset before they are compared or shown. Pure computation.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/quota/fleet/fleet.h"

namespace quota::fleet::merge {

// The document of `nodes` (this Mac first) for `month` at `now`. Never fails: unparsable times
// count as absent, reports of another schema contribute nothing.
Fleet merge(const std::vector<Node>& nodes, const std::string& month, std::int64_t now);

// Provider -> the `acct` live on most machines (ties: one live on this Mac, then the last in byte
// order).
std::map<std::string, std::string> majority(const std::vector<Node>& nodes);

}  // namespace quota::fleet::merge
