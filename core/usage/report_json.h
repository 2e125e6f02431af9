// JSON forms of the usage report's records (camelCase keys, members in declaration order).
// Pulls in nlohmann/json: include from .cpp files only.
#pragma once
#include <expected>
#include <string>

#include "core/jsonio.h"
#include "core/jsonio/record.h"
#include "core/usage/report.h"

namespace usage::report {

inline auto json_binding(std::type_identity<Tokens>) {
  using namespace jsonio::record;
  return binding<Tokens>("token counts", by_key,
      member("inputTokens", &Tokens::input),
      member("outputTokens", &Tokens::output),
      member("cacheCreationTokens", &Tokens::cache_creation),
      member("cacheReadTokens", &Tokens::cache_read),
      member("totalTokens", &Tokens::total));
}

// The token keys stand among the keys of the records that hold them.
inline auto json_binding(std::type_identity<ModelBreakdown>) {
  using namespace jsonio::record;
  return binding<ModelBreakdown>("a model breakdown", by_key,
      member("modelName", &ModelBreakdown::model_name),
      flattened(&ModelBreakdown::tokens),
      member("cost", &ModelBreakdown::cost));
}

inline auto json_binding(std::type_identity<SessionRow>) {
  using namespace jsonio::record;
  return binding<SessionRow>("a session row", by_key,
      member("provider", &SessionRow::provider),
      member("sessionId", &SessionRow::session_id),
      member("projectPath", &SessionRow::project_path),
      flattened(&SessionRow::tokens),
      member("totalCost", &SessionRow::total_cost),
      member("firstActivity", &SessionRow::first_activity),
      member("lastActivity", &SessionRow::last_activity),
      member("modelsUsed", &SessionRow::models_used),
      member("modelBreakdowns", &SessionRow::model_breakdowns));
}

inline auto json_binding(std::type_identity<DayRow>) {
  using namespace jsonio::record;
  return binding<DayRow>("a day row", by_key,
      member("date", &DayRow::date),
      flattened(&DayRow::tokens),
      member("totalCost", &DayRow::total_cost),
      member("modelsUsed", &DayRow::models_used),
      member("modelBreakdowns", &DayRow::model_breakdowns));
}

inline auto json_binding(std::type_identity<Totals>) {
  using namespace jsonio::record;
  return binding<Totals>("the totals", by_key,
      flattened(&Totals::tokens),
      member("totalCost", &Totals::total_cost),
      member("unpricedModels", &Totals::unpriced_models));
}

inline auto json_binding(std::type_identity<Report>) {
  using namespace jsonio::record;
  return binding<Report>("a usage report", by_key,
      member("sessions", &Report::sessions),
      member("daily", &Report::daily),
      member("totals", &Report::totals));
}

// The report as a tree, in the same form `to_json` writes straight into text.
jsonio::Json to_json_value(const Report& report);

// Adds the five token keys to an object.
void put_tokens(jsonio::Json& object, const Tokens& tokens);

// Reads the five flattened token keys of an object: each required, a non-negative integer.
std::expected<Tokens, std::string> tokens_from_json(const jsonio::Json& object);

}  // namespace usage::report
