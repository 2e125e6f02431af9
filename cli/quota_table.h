// The text tables of `quillmore quota`: the local report and the fleet view. Columns are padded
// by characters, never cut; amounts are whole dollars and percents whole numbers, rounded half to
// even (the JSON forms keep the exact amounts).
#pragma once
#include <string>

#include "core/quota/fleet/fleet.h"
#include "core/quota/output.h"

namespace quota_table {

// One line per account (marker, provider, name, windows, status), an empty line, the month line
// and the monthly note.
std::string local(const quota::output::QuotaReport& report);

// One line per machine (label, status, its Claude and Codex month, "seen <N>s ago" with -1 for a
// machine never seen), one per account, an empty line and the fleet total.
std::string fleet(const quota::fleet::Fleet& fleet);

// "$" and the amount rounded to a whole number ("$12" for 12.5, "$14" for 13.5), or "—" when
// absent.
std::string money(const std::optional<double>& amount);

}  // namespace quota_table
