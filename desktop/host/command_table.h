// The pieces of the front end's command table: every command's name, where it runs, its
// arguments (camelCase key, JSON type, optional or not) and its reply's type, and the handler
// that runs it. Each command area (desktop/commands/) holds its own entries and handlers; the
// whole table is assembled from the areas in desktop/commands/table.h. The entries are constant
// expressions, so each area checks at compile time that its handlers pair with its entries one
// for one and that each handler's argument struct holds these arguments' C++ types in this
// order; the front-end build compiles the table alone into the client's argument and reply
// types, so renaming an argument here fails that build until the front end follows.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/host/app.h"
#include "core/jsonio_fwd.h"

namespace command_table {

enum class Runs { dispatcher, loop, pool };

// How an argument is read from its JSON value.
enum class Type {
  text,        // a string
  flag,        // a boolean
  u16, u32,    // integers of that range
  count,       // an unsigned 64-bit integer
  texts,       // an array of strings
  json,        // any value, passed on
  channel,     // a per-call channel: {"channel": <u32>}
  provider,    // a secrets provider name
  operations,  // a list of "github_user" / "stripe_balance"
  groups,      // a list of menu groups
  notice,      // a notice record
  range,       // an insights range record, tagged on "kind"
  verified,    // a verified native profile {alias, email, generation, acct}
  term_msg,    // a terminal command record, tagged on "type"
};

struct Param {
  std::string_view key;
  Type type = Type::text;
  bool optional = false;
};

// A command's arguments in call order, held in place so that the table stays a constant.
class Params {
 public:
  static constexpr std::size_t capacity = 7;

  constexpr Params() = default;
  constexpr Params(std::initializer_list<Param> list) : size_(list.size()) {
    // Evaluated while the table is compiled: a longer list stops the build here.
    if (list.size() > capacity) throw "a command has more arguments than Params::capacity";
    std::copy(list.begin(), list.end(), items_.begin());
  }

  constexpr const Param* begin() const { return items_.data(); }
  constexpr const Param* end() const { return items_.data() + size_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }

 private:
  std::array<Param, capacity> items_{};
  std::size_t size_ = 0;
};

struct Entry {
  std::string_view name;
  Runs runs;
  Params params;
  // The reply's TypeScript type, naming the records of desktop/frontend/src/api/records.ts by
  // their names ("null", "string | null", "Account[]").
  std::string_view reply;
  // The arguments carry a secret value: the dispatcher wipes every copy it made of them.
  bool secret = false;
};

// What a handler reaches: the application's shared state and the calling window's label.
struct Ctx {
  app::Handle& handle;
  const std::string& window;
};

// A command's work with its decoded arguments, run where the table says. `object` is the call's
// argument object and `raw_args` its text; the decoded arguments of a command that carries a
// secret are wiped once the work has run, and so is `object` once they are decoded.
using Run = app::Reply (*)(Ctx&, jsonio::Json& object, std::string_view raw_args);
// A test of a pool command's arguments made on the receiving thread; a reply ends the call
// there and no pool task is queued.
using Check = std::optional<app::Reply> (*)(Ctx&, jsonio::Json& object, std::string_view raw_args);

// A command's handler, paired with the area's table entry of the same place and name.
struct Handler {
  std::string_view name;
  Run run = nullptr;
  Check check = nullptr;
  // The reply (JSON text) when the pool cannot run the work or the work fails abnormally; none:
  // that failure's own text.
  std::string_view on_pool_failure = {};
};

// Whether `handlers` pair with `entries` one for one, place by place and name by name.
template <std::size_t n, std::size_t m>
consteval bool pairs(const Handler (&handlers)[n], const std::array<Entry, m>& entries) {
  if (n != m) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (handlers[i].name != entries[i].name) return false;
  return true;
}

// The command areas, in table order. Each area `A` has `A::table`, its entries (a constant
// std::array<Entry, n>), and `A::handlers()`, its handlers in the same order.
template <class... Area>
struct Areas {
  // Every area's entries, one after the other.
  static consteval auto entries() {
    std::array<Entry, (Area::table.size() + ... + 0)> out{};
    std::size_t at = 0;
    ((std::copy(Area::table.begin(), Area::table.end(), out.begin() + at), at += Area::table.size()), ...);
    return out;
  }
  // Every area's handlers in the same order: the handler of entries()[i] at i.
  template <std::size_t n>
  static void handlers(std::array<const Handler*, n>& out) {
    std::size_t at = 0;
    auto add = [&](std::span<const Handler> list) {
      for (const Handler& h : list) out[at++] = &h;
    };
    (add(Area::handlers()), ...);
  }
};

// "dispatcher", "event loop" or "pool".
constexpr std::string_view runs_word(Runs runs) {
  switch (runs) {
    case Runs::dispatcher: return "dispatcher";
    case Runs::loop: return "event loop";
    case Runs::pool: return "pool";
  }
  return "pool";
}

}  // namespace command_table
