// A keychain held in memory, for tests: install it with `platform::keychain::ScopedStore` and
// the code under test reads and writes it instead of the user's keyring. It behaves as the
// system's store does (the default keychain always exists, a named one only once added, a locked
// keychain refuses every operation) and can be told to fail chosen operations, so callers can test
// their rollback paths. Safe to use from several threads.
#pragma once
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "core/platform/keychain.h"

namespace platform::keychain {

class MemoryStore final : public Store {
 public:
  enum class Op { read, write, remove };

  Result<std::optional<std::string>> read(const Item& item) override;
  Result<void> write(const Item& item, std::string_view payload) override;
  Result<void> remove(const Item& item) override;

  // Makes the keychain named `path` exist, empty. The default keychain always exists; operations
  // on a named keychain that was never added fail with `Failure::unavailable`.
  void add_keychain(const std::string& path);

  // Locks or unlocks a keychain (nullopt: the default one). Every operation on a locked keychain
  // fails with `Failure::locked` and changes nothing.
  void set_locked(const std::optional<std::string>& keychain, bool locked);

  // The next `op` on the item (service, account), in whichever keychain, fails with `failure` and
  // changes nothing. Several injected failures of one item are used up in the order given.
  void fail_next(Op op, const std::string& service, const std::string& account,
                 Failure failure = Failure::failed);

  // The next write of the item reports success but stores nothing, as a store that loses a write
  // would; the read-back check of the layer above is what notices.
  void lose_next_write(const std::string& service, const std::string& account);

  // The payload as stored, bypassing locks and injected failures; nullopt when there is no item.
  std::optional<std::string> peek(const std::string& service, const std::string& account,
                                  const std::optional<std::string>& keychain = std::nullopt) const;

  // How many items all keychains hold.
  std::size_t size() const;

  // How many operations of a kind were asked for, failed ones included.
  std::size_t calls(Op op) const;

 private:
  // (keychain, service, account); the default keychain is the empty text, which no named one can be.
  using Key = std::tuple<std::string, std::string, std::string>;
  enum class Fault { unavailable, locked, failed, lost };

  // Checks the keychain and the queued faults of one operation; `lost` is reported through `lose`.
  std::optional<Failure> enter(Op op, const Item& item, bool* lose);

  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::set<std::string> keychains_;
  std::set<std::string> locked_;
  std::map<std::tuple<Op, std::string, std::string>, std::deque<Fault>> faults_;
  std::map<Op, std::size_t> calls_;
};

}  // namespace platform::keychain
