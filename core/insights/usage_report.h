// The usage report from a since day read through what the insights cache keeps: the summaries
// of the transcripts (by file stamp) spare opening those that end before the day, and the
// folder listings kept beside them spare reading the folders again.
#pragma once
#include <expected>

#include "core/usage/report.h"
#include "core/usage/usage.h"

namespace insights {

// The usage report of the options (`usage::make_report`); with a since day, read through the
// cache in the data folder, whose index and listings it brings up to date. For a process that
// makes few reports: the cache's tables are freed beside the caller.
std::expected<usage::report::Report, usage::Error> usage_report(usage::Options options);

}  // namespace insights
