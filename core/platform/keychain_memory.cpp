/*
 * Serves keychain operations from a map, with failures injected on request. Read, write and remove
 * each take the mutex, pass through one shared gate that may refuse them, and only then touch the
 * items. Tests prepare that gate through the locking and fault-queueing methods, and inspect the
 * outcome through methods that bypass it.
 */
#include "core/platform/keychain_memory.h"

namespace platform::keychain {

namespace {

// nullopt and an empty name both give the empty key, so both address the default keychain.
std::string keychain_key(const std::optional<std::string_view>& keychain) {
  return keychain ? std::string(*keychain) : std::string();
}

}  // namespace

// Expects the caller to hold `mutex_`. The keychain checks come before the fault queue, so a
// refusal there uses up no injected fault: with one read fault queued, a read while locked returns
// `locked`, and the first read after unlocking gets the fault.
std::optional<Failure> MemoryStore::enter(Op op, const Item& item, bool* lose) {
  ++calls_[op];
  std::string keychain = keychain_key(item.keychain);
  if (!keychain.empty() && !keychains_.contains(keychain)) return Failure::unavailable;
  if (locked_.contains(keychain)) return Failure::locked;
  auto queued = faults_.find({op, std::string(item.service), std::string(item.account)});
  if (queued == faults_.end() || queued->second.empty()) return std::nullopt;
  Fault fault = queued->second.front();
  queued->second.pop_front();
  switch (fault) {
    case Fault::unavailable: return Failure::unavailable;
    case Fault::locked: return Failure::locked;
    case Fault::failed: return Failure::failed;
    // nullopt lets the operation go on; only `lose` tells the caller to skip the change.
    case Fault::lost: *lose = true; return std::nullopt;
  }
  return Failure::failed;
}

Result<std::optional<std::string>> MemoryStore::read(const Item& item) {
  std::lock_guard guard(mutex_);
  bool lose = false;
  if (auto failure = enter(Op::read, item, &lose)) return std::unexpected(*failure);
  auto found = items_.find({keychain_key(item.keychain), std::string(item.service),
                            std::string(item.account)});
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

Result<void> MemoryStore::write(const Item& item, std::string_view payload) {
  std::lock_guard guard(mutex_);
  bool lose = false;
  if (auto failure = enter(Op::write, item, &lose)) return std::unexpected(*failure);
  // A lost write also leaves an earlier payload of the item in place.
  if (!lose)
    items_[{keychain_key(item.keychain), std::string(item.service), std::string(item.account)}] =
        std::string(payload);
  return {};
}

Result<void> MemoryStore::remove(const Item& item) {
  std::lock_guard guard(mutex_);
  bool lose = false;
  if (auto failure = enter(Op::remove, item, &lose)) return std::unexpected(*failure);
  // Erasing an absent key does nothing, so removing a missing item succeeds.
  items_.erase({keychain_key(item.keychain), std::string(item.service), std::string(item.account)});
  return {};
}

void MemoryStore::add_keychain(const std::string& path) {
  std::lock_guard guard(mutex_);
  if (!path.empty()) keychains_.insert(path);
}

void MemoryStore::set_locked(const std::optional<std::string>& keychain, bool locked) {
  std::lock_guard guard(mutex_);
  // The name need not have been added; until it is, operations on it still report `unavailable`,
  // since `enter` checks existence first.
  std::string key = keychain.value_or("");
  if (locked)
    locked_.insert(key);
  else
    locked_.erase(key);
}

void MemoryStore::fail_next(Op op, const std::string& service, const std::string& account,
                            Failure failure) {
  std::lock_guard guard(mutex_);
  Fault fault = failure == Failure::unavailable ? Fault::unavailable
                : failure == Failure::locked    ? Fault::locked
                                                : Fault::failed;
  faults_[{op, service, account}].push_back(fault);
}

void MemoryStore::lose_next_write(const std::string& service, const std::string& account) {
  std::lock_guard guard(mutex_);
  // Shares the queue of `fail_next` for writes: after one failure and then one loss are queued,
  // the first write fails and the second reports success.
  faults_[{Op::write, service, account}].push_back(Fault::lost);
}

std::optional<std::string> MemoryStore::peek(const std::string& service, const std::string& account,
                                             const std::optional<std::string>& keychain) const {
  std::lock_guard guard(mutex_);
  auto found = items_.find({keychain.value_or(""), service, account});
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

std::size_t MemoryStore::size() const {
  std::lock_guard guard(mutex_);
  return items_.size();
}

std::size_t MemoryStore::calls(Op op) const {
  std::lock_guard guard(mutex_);
  auto found = calls_.find(op);
  return found == calls_.end() ? 0 : found->second;
}

}  // namespace platform::keychain
