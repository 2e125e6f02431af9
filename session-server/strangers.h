// Connections that have not yet proven themselves with the bearer token, bounded per transport.
// Anyone who reaches the listening address can open them, so a full table never turns a
// newcomer away: the newcomer takes the place of the oldest stranger of the peer address that
// holds the most places. Idle connections from one address thus only push out each other, and a
// client from any other address keeps its place until its own handshake limits run out; a crowd
// spread over many addresses costs each of them its oldest connection first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <memory>
#include <string>

namespace session_server {

class Strangers {
 public:
  // At least one place is always kept.
  explicit Strangers(std::size_t capacity = 64);
  void set_capacity(std::size_t capacity);

  // A place for a connection from `peer` (an address), held until the returned handle is
  // dropped. When every place is taken, the chosen stranger's place is freed first and its
  // `evict` called, which must end that connection. Used from one thread.
  std::shared_ptr<void> enter(std::string peer, std::function<void()> evict);
  std::size_t size() const;

 private:
  struct Entry {
    std::string peer;
    std::function<void()> evict;
  };
  struct Table {
    std::size_t capacity = 1;
    std::uint64_t next = 0;
    std::map<std::uint64_t, Entry> entries;  // by arrival: the first is the oldest
  };
  std::shared_ptr<Table> table_;
};

}  // namespace session_server
