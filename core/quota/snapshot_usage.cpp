// The snapshot functions that need the usage pipeline and the price table.
#include <algorithm>
#include <set>
#include <variant>

#include "quota/snapshot.h"
#include "usage/cost.h"
#include "usage/entry.h"
#include "usage/pricing.h"
#include "usage/report.h"
#include "usage/usage.h"

namespace quota::snapshot {

namespace {

bool is_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// "uuid:" and the lower-case UUID when the id is one, else "unknown:" and the id.
std::string session_key(const std::string& id) {
  if (!is_uuid(id)) return "unknown:" + id;
  std::string out = "uuid:" + id;
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<double> priced(const std::string& model, const Counts& c) {
  usage::entry::Usage u;
  u.input_tokens = c.input;
  u.output_tokens = c.output;
  u.cache_creation_input_tokens = c.cache_creation;
  u.cache_read_input_tokens = c.cache_read;
  const auto& table = usage::pricing::embedded();
  auto cost = usage::cost::price(model, u, std::nullopt, usage::cost::Mode::Calculate, table);
  if (std::holds_alternative<usage::cost::Unpriced>(cost) && model.ends_with("-fast")) {
    // Report names mark fast requests with "-fast"; price the base model at its fast rate.
    u.speed = usage::entry::Speed::Fast;
    cost = usage::cost::price(std::string_view(model).substr(0, model.size() - 5), u, std::nullopt,
                              usage::cost::Mode::Calculate, table);
  }
  if (auto* dollars = std::get_if<double>(&cost)) return *dollars;
  return std::nullopt;
}

}  // namespace

std::expected<Snapshot, std::string> local(const std::string& since, const std::string& until) {
  usage::Options options;
  options.since = since;
  options.until = until;
  auto report = usage::make_report(options);
  if (!report) return std::unexpected(report.error().message());
  std::set<std::string> unpriced(report->totals.unpriced_models.begin(), report->totals.unpriced_models.end());
  Snapshot snap;
  for (const auto& row : report->sessions) {
    Sess s;
    s.session = session_key(row.session_id);
    for (const auto& m : row.model_breakdowns) {
      Counts c{m.tokens.input, m.tokens.output, m.tokens.cache_creation, m.tokens.cache_read, m.cost};
      if (unpriced.contains(m.model_name)) c.cost.reset();
      s.models[m.model_name] = c;
    }
    (row.provider == "codex" ? snap.codex : snap.claude).push_back(std::move(s));
  }
  return snap;
}

Snapshot price_remote(Snapshot remote) {
  for (auto* list : {&remote.claude, &remote.codex})
    for (Sess& s : *list)
      for (auto& [model, counts] : s.models) counts.cost = priced(model, counts);
  return remote;
}

}  // namespace quota::snapshot
