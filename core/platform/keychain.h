// Generic-password items of the user's secret store, each named by a service and an account and
// holding a payload of bytes, with the narrow set of operations the rest of the system needs:
// read, write (insert or replace), delete. The operations report only why they failed; callers
// turn that into the user's sentence and add their own item-name checks, size limits and
// read-back verification.
//
// The process talks to the system's store unless a test installed another one (`ScopedStore`),
// for example the in-memory store of keychain_memory.h.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::keychain {

enum class Failure {
  unavailable,  // no store to talk to, or the named keychain does not exist
  locked,       // the keychain holding the item is locked
  failed,       // any other failure of the operation
};

template <class T>
using Result = std::expected<T, Failure>;

// One item. `keychain` names a separate keychain to use instead of the user's default one (the
// value of VOSSALINE_KEYCHAIN); nullopt means the default keychain.
struct Item {
  std::string_view service;
  std::string_view account;
  std::optional<std::string_view> keychain;
};

class Store {
 public:
  virtual ~Store() = default;
  // The item's payload, or nullopt when there is no such item.
  virtual Result<std::optional<std::string>> read(const Item& item) = 0;
  // Creates the item or replaces the payload of the existing one.
  virtual Result<void> write(const Item& item, std::string_view payload) = 0;
  // Deletes the item; a missing item is success.
  virtual Result<void> remove(const Item& item) = 0;
};

// The operating system's store.
Store& system_store();

// The store the process uses now: the one installed by the innermost live `ScopedStore`, else
// the system's.
Store& current();

// The operations of `current()`.
Result<std::optional<std::string>> read(const Item& item);
Result<void> write(const Item& item, std::string_view payload);
Result<void> remove(const Item& item);

// While alive, every keychain operation of the process goes to `store`. Meant for tests: install
// it before the code under test runs and let it go out of scope after; scopes nest.
class ScopedStore {
 public:
  explicit ScopedStore(Store& store);
  ~ScopedStore();
  ScopedStore(const ScopedStore&) = delete;
  ScopedStore& operator=(const ScopedStore&) = delete;

 private:
  Store* previous_;
};

}  // namespace platform::keychain
