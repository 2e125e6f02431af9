#include "core/insights/blocks.h"

#include <algorithm>
#include <set>

#include "core/insights/common.h"
#include "core/usage/cost.h"

namespace insights::blocks {

std::pair<std::vector<Block>, std::optional<Burn>> blocks(const std::string& provider,
                                                          const std::vector<const fold::Part*>& input,
                                                          std::int64_t now) {
  std::vector<const fold::Part*> items = input;
  std::stable_sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->min_ms < b->min_ms; });
  std::vector<Block> out;
  std::vector<std::int64_t> firsts;
  std::vector<usage::cost::Sum> costs;  // exact, so that a block's cost is its items' whatever their order
  std::vector<std::set<std::string, std::less<>>> models;
  std::string_view last_model;  // the model text last added to the current block's set
  // A part's items all fall on one side of every block boundary (whole hours), so the part is
  // placed by its earliest item and the block's last time is its latest.
  for (const fold::Part* it : items) {
    std::int64_t t = it->min_ms;
    if (out.empty() || t - out.back().start_ms > BLOCK_MS) {
      Block b;
      b.provider = provider;
      b.start_ms = floor_div(t, HOUR_MS) * HOUR_MS;
      b.end_ms = b.start_ms + BLOCK_MS;
      b.last_ms = t;
      out.push_back(std::move(b));
      firsts.push_back(t);
      costs.emplace_back();
      models.emplace_back();
      last_model = {};
    }
    Block& b = out.back();
    usage::report::add_tokens(b.tokens, it->tokens);
    costs.back() += it->cost;
    b.requests += it->requests;
    b.last_ms = std::max(b.last_ms, it->max_ms);
    if (it->model && (last_model.empty() || last_model.data() != it->model->data() ||
                      last_model.size() != it->model->size())) {
      if (!models.back().contains(*it->model)) models.back().emplace(*it->model);
      last_model = *it->model;
    }
  }
  std::optional<Burn> burn;
  for (std::size_t i = 0; i < out.size(); ++i) {
    Block& b = out[i];
    b.cost = costs[i].value();
    b.models.assign(models[i].begin(), models[i].end());
    b.active = now - b.last_ms < BLOCK_MS && now < b.end_ms;
    double minutes = static_cast<double>(b.last_ms - firsts[i]) / 60000.0;
    if (b.active && minutes > 0) {
      Burn r;
      r.provider = provider;
      r.tokens_per_minute = static_cast<double>(b.tokens.total) / minutes;
      r.cost_per_hour = b.cost / minutes * 60;
      r.remaining_minutes = std::max(static_cast<double>(b.end_ms - now) / 60000.0, 0.0);
      r.projected_tokens = r.tokens_per_minute * r.remaining_minutes + static_cast<double>(b.tokens.total);
      r.projected_cost = b.cost + r.cost_per_hour / 60 * r.remaining_minutes;
      burn = r;
    }
  }
  return {std::move(out), burn};
}

}  // namespace insights::blocks
