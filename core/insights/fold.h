// The usage view of an insights report: priced usage items of every provider folded into
// totals, day, week and month buckets, buckets by model, project and provider, a weekday-by-hour
// heatmap and one row per agent session; and the merge of another machine's view into it.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/usage/cost.h"
#include "core/usage/report.h"

namespace insights::fold {

// Usage items of one provider, session, project, model and pricing state merged into one record:
// their counts summed (the cost exactly), with the time of the first of them in report order and
// the earliest and latest. A part never spans two quarter hours (every zone's days and hours
// change on a quarter hour), and its items either all stand at the start of their quarter hour
// or all after it, so that the usage view and the 5-hour blocks treat its items alike and give
// what the items one by one would. Texts are views: what they point into outlives the part.
struct Part {
  std::string day;  // day key in the report zone
  std::optional<std::string_view> model;
  std::optional<std::string_view> unpriced;
  std::string_view provider;
  const std::string* session = nullptr;
  const std::string* project = nullptr;
  std::int64_t first_ms = 0;
  std::int64_t min_ms = 0;
  std::int64_t max_ms = 0;
  usage::report::Tokens tokens;
  usage::cost::Sum cost;
  std::uint64_t requests = 0;

  // The part of one item; the item's texts must outlive it.
  static Part of(const usage::report::Item& item);
};

struct Bucket {
  std::string key;
  usage::report::Tokens tokens;
  double cost = 0;
  std::uint64_t requests = 0;
  std::map<std::string, std::uint64_t, std::less<>> providers;  // provider -> total tokens

  void add_bucket(const Bucket& other);
  bool operator==(const Bucket&) const = default;
};

struct Cell {
  std::uint64_t requests = 0;
  std::uint64_t tokens = 0;
  bool operator==(const Cell&) const = default;
};

struct Session {
  std::string provider;
  std::string id;
  std::string title;
  std::string project;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  double duration_min = 0;
  usage::report::Tokens tokens;
  double cost = 0;
  std::uint64_t requests = 0;
  std::vector<std::string> models;
  bool operator==(const Session&) const = default;
};

struct Totals {
  usage::report::Tokens tokens;
  double cost = 0;
  std::uint64_t requests = 0;
  std::uint64_t sessions = 0;
  std::vector<std::string> unpriced_models;
  bool operator==(const Totals&) const = default;
};

struct UsageView {
  Totals totals;
  std::vector<Bucket> daily, weekly, monthly, by_model, by_project, by_provider;
  std::vector<std::vector<Cell>> heatmap = std::vector<std::vector<Cell>>(7, std::vector<Cell>(24));
  std::vector<Session> sessions;
  bool operator==(const UsageView&) const = default;
};

using ProjectNamer = std::function<std::string(const Part&)>;
using TitleNamer = std::function<std::optional<std::string>(const Part&)>;

// The view of the parts, taken in order: a session row is named (project and title) after its
// first part. Only sums are kept otherwise, so the grouping of items into parts changes nothing.
UsageView fold(const std::vector<Part>& parts, const usage::Zone& zone, const ProjectNamer& project,
               const TitleNamer& title);
// The same over items, one part each.
UsageView fold(const std::vector<usage::report::Item>& items, const usage::Zone& zone, const ProjectNamer& project,
               const TitleNamer& title);

// Adds another machine's view: buckets summed by key, heatmaps cell by cell (each brought to
// 7 x 24), sessions this view lacks appended, totals summed. Token and request sums stop at the
// largest count instead of wrapping.
void merge(UsageView& self, UsageView other);

// Buckets by cost descending (IEEE total order), then key ascending.
std::vector<Bucket> ranked(std::map<std::string, Bucket> buckets);

// Session order: end descending, then id ascending.
bool newest(const Session& a, const Session& b);

// The week key (the Monday of the day's ISO week) and the month key of a day text.
std::string week_key(const std::string& day);
std::string month_key(const std::string& day);

}  // namespace insights::fold
