#include "platform/keychain.h"

#include <atomic>

namespace platform::keychain {

namespace {

// The store installed by a test; null means the system's.
std::atomic<Store*> installed{nullptr};

}  // namespace

Store& current() {
  Store* store = installed.load();
  return store != nullptr ? *store : system_store();
}

Result<std::optional<std::string>> read(const Item& item) { return current().read(item); }

Result<void> write(const Item& item, std::string_view payload) {
  return current().write(item, payload);
}

Result<void> remove(const Item& item) { return current().remove(item); }

ScopedStore::ScopedStore(Store& store) : previous_(installed.exchange(&store)) {}

ScopedStore::~ScopedStore() { installed.store(previous_); }

}  // namespace platform::keychain
