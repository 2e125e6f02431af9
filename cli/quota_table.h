// The text tables of `quillmore quota`: the local report and the fleet view. Columns are padded
// by characters, never cut; amounts are dollars to the cent, percents whole numbers rounded half
// to even.
#pragma once
#include <string>

#include "quota/fleet/fleet.h"
#include "quota/output.h"

namespace quota_table {

// One line per account (marker, provider, name, windows, status), an empty line, the month line
// and the monthly note.
std::string local(const quota::output::QuotaReport& report);

// One line per machine (label, status, its Claude and Codex month, "seen <N>s ago" or "never
// seen"), one per account, an empty line and the fleet total.
std::string fleet(const quota::fleet::Fleet& fleet);

// "$" and the amount with two decimals ("$0.14"), or "—" when absent.
std::string money(const std::optional<double>& amount);

}  // namespace quota_table
