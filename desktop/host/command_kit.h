// What a command area's handlers are written with: `on<"name", work>()` makes the handler of the
// table entry `name` from a function taking the command's decoded argument struct (or nothing
// when the command takes no arguments), which the compiler checks against the entry; the reply
// helpers; and the argument structs that several areas share.
//
// Each command's argument struct holds its table entry's arguments in call order (see
// command_args.h); an optional argument is a std::optional. Commands with the same arguments
// share one struct.
//
// Only the command areas' sources and the dispatcher (which defines `wipe_strings`) include this
// header: it pulls in the whole table.
#pragma once
#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "desktop/host/command_args.h"
#include "core/jsonio.h"

namespace command_kit {

using app::Reply;
using command_table::Ctx;
using command_table::Handler;
using jsonio::Json;

// Overwrites every string of a parsed argument object.
void wipe_strings(Json& v);

// The arguments a handler takes: its second parameter, or none.
template <class F>
struct ArgsOf;
template <class R>
struct ArgsOf<R (*)(Ctx&)> {
  using type = command_args::None;
  using result = R;
};
template <class R, class A>
struct ArgsOf<R (*)(Ctx&, const A&)> {
  using type = A;
  using result = R;
};

// Decodes the arguments of the table's `command`-th entry for `work` and runs it with them.
template <std::size_t command, auto work>
typename ArgsOf<decltype(work)>::result with_args(Ctx& ctx, Json& object, std::string_view raw_args) {
  using A = typename ArgsOf<decltype(work)>::type;
  constexpr bool secret = commands::table::entries[command].secret;
  auto args = command_args::decode<command, A>(object, raw_args);
  if constexpr (secret) wipe_strings(object);
  if (!args) return Reply(app::fail(args.error(), "invalid_input"));
  struct Wipe {
    A& args;
    ~Wipe() {
      if constexpr (secret) command_args::wipe_fields(args);
    }
  } wipe{*args};
  if constexpr (std::is_same_v<A, command_args::None>) return work(ctx);
  else return work(ctx, *args);
}

// The place of a command in the table, by name; the table's size for a name not in it.
consteval std::size_t place_of(std::string_view name) {
  std::size_t i = 0;
  while (i < commands::table::entries.size() && commands::table::entries[i].name != name) ++i;
  return i;
}

// A command's name as a template argument.
template <std::size_t n>
struct Name {
  consteval Name(const char (&text)[n]) { std::copy_n(text, n, chars); }
  consteval std::string_view view() const { return {chars, n - 1}; }
  char chars[n];
};

// The handler of the command `name`: `run` does its work and `check`, when given, the early test
// of a pool command. Each takes the command's decoded argument struct (or nothing when the
// command takes no arguments), which the compiler checks against the table entry.
template <Name name, auto run, auto check = nullptr>
consteval Handler on(std::string_view on_pool_failure = {}) {
  constexpr std::size_t command = place_of(name.view());
  static_assert(command < commands::table::entries.size(), "a handler for a command that is not in the table");
  Handler handler{name.view(), &with_args<command, run>, nullptr, on_pool_failure};
  if constexpr (!std::is_same_v<decltype(check), std::nullptr_t>) handler.check = &with_args<command, check>;
  return handler;
}

inline Reply null_reply() { return std::string("null"); }
inline Reply json_reply(const Json& v) { return jsonio::compact(v); }
inline Reply text_reply(std::string_view text) { return jsonio::string_literal(text); }

// The kind of a path that cannot be resolved: missing, or below a file, is not_found; one the
// system does not let us read refused; any other (a loop, a name too long) invalid_input.
inline fault::Kind unresolved_kind(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return fault::Kind::not_found;
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return fault::Kind::refused;
  return fault::Kind::invalid_input;
}

// The "machine" argument of the commands that reach a machine: none is this computer.
using Machine = std::optional<std::string>;

struct Id {
  std::string id;
};

struct Ids {
  std::vector<std::string> ids;
};

struct Provider {
  std::string provider;
};

}  // namespace command_kit
