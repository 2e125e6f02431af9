#include "core/platform/keychain.h"

#include <atomic>
#include <mutex>

namespace platform::keychain {

namespace {

// The store installed by a test; null means the system's.
std::atomic<Store*> installed{nullptr};

// One operation at a time in the process: threads that read saved logins at the same time (the
// quota run asks several accounts at once) then never overlap inside the store's library.
std::mutex operation;

}  // namespace

Store& current() {
  Store* store = installed.load();
  return store != nullptr ? *store : system_store();
}

Result<std::optional<std::string>> read(const Item& item) {
  std::lock_guard guard(operation);
  return current().read(item);
}

Result<void> write(const Item& item, std::string_view payload) {
  std::lock_guard guard(operation);
  return current().write(item, payload);
}

Result<void> remove(const Item& item) {
  std::lock_guard guard(operation);
  return current().remove(item);
}

ScopedStore::ScopedStore(Store& store) : previous_(installed.exchange(&store)) {}

ScopedStore::~ScopedStore() { installed.store(previous_); }

}  // namespace platform::keychain
