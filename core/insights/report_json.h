// The insights document as JSON: the pretty form printed by `insights --json` and exchanged
// between machines (camelCase keys, members in their fixed order, `patternsRaw` left out when
// absent), and the strict readers of the records a paired machine's reply carries.
#pragma once
#include <string>

#include "insights/insights.h"
#include "insights/json.h"
#include "jsonio.h"

namespace insights {

// The document with its members in their fixed order; `to_pretty` is its pretty text without a
// final line feed.
jsonio::Json to_json(const Insights& doc);
std::string to_pretty(const Insights& doc);

jsonio::Json to_json(const Range& r);
jsonio::Json to_json(const fold::UsageView& v);  // the nine members as one object
jsonio::Json to_json(const sources::Cursor& c);
jsonio::Json to_json(const activity::Map& a);
jsonio::Json to_json(const patterns::PatternsRaw& p);

// Readers over a reply's members; `missing` receives the name of the first member that failed.
bool read_view(json::element doc, fold::UsageView& v, std::string& missing);
bool read_cursor(json::element e, sources::Cursor& c, std::string& missing);
bool read_activity(json::element e, activity::Map& a);
bool read_patterns_raw(json::element e, patterns::PatternsRaw& p, std::string& missing);

}  // namespace insights
