/*
 * Keeps a bounded table of connections in arrival order, where a newcomer to a full table
 * displaces an earlier entry and each returned handle erases its own.
 */
#include "session-server/strangers.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace session_server {

Strangers::Strangers(std::size_t capacity) : table_(std::make_shared<Table>()) { set_capacity(capacity); }

// Lowering the limit evicts nobody until the next `enter`; a limit of zero would make its loop
// search an empty table.
void Strangers::set_capacity(std::size_t capacity) { table_->capacity = std::max<std::size_t>(capacity, 1); }

std::size_t Strangers::size() const { return table_->entries.size(); }

std::shared_ptr<void> Strangers::enter(std::string peer, std::function<void()> evict) {
  auto& entries = table_->entries;
  while (entries.size() >= table_->capacity) {
    std::unordered_map<std::string_view, std::size_t> held;
    std::size_t most = 0;
    for (const auto& [id, e] : entries) most = std::max(most, ++held[e.peer]);
    // Ids ascend, so the first match is the oldest: arrivals A, B, B give `most` 2 and evict the
    // first B.
    auto victim = std::ranges::find_if(entries, [&](const auto& kv) { return held[kv.second.peer] == most; });
    // Out of the table before it is told, so that its connection's own release finds nothing.
    auto end_it = std::move(victim->second.evict);
    entries.erase(victim);
    if (end_it) end_it();
  }
  const std::uint64_t id = table_->next++;
  entries.emplace(id, Entry{std::move(peer), std::move(evict)});
  // The deleter runs even for a null pointer, and the weak reference lets a handle outlive the
  // table.
  return std::shared_ptr<void>(nullptr, [weak = std::weak_ptr<Table>(table_), id](void*) {
    if (auto t = weak.lock()) t->entries.erase(id);
  });
}

}  // namespace session_server
