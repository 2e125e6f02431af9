// The decoded arguments of the front-end commands. A command's arguments are one plain struct
// whose fields are its table entry's arguments in call order, each of the C++ type its JSON type
// reads as (`Value`), an optional argument as std::optional of it. The keys, JSON types and
// optionality live only in the command table (desktop/commands/table.h); `decode` checks at compile time that the struct pairs
// with its entry field for field, so a handler reads typed members and a mismatch fails the build.
//
// Failures read "invalid args `{key}` for command `{name}`: {reason}", where the reason is
// "command {name} missing required key {key}" for an absent required key or the reader's words
// (decode.h) for a value it did not expect. Arguments are read in call order; the first failure
// decides. An optional argument that is absent or null is none.
//
// Only the dispatcher and the command areas include this header: it pulls in the records the
// arguments read into.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/pfr.hpp>

#include "core/accounts/native_claude.h"
#include "desktop/commands/menu.h"
#include "desktop/commands/notice.h"
#include "desktop/commands/table.h"
#include "desktop/terminal/cmd.h"
#include "core/insights/insights.h"
#include "core/jsonio_fwd.h"
#include "core/secrets/state.h"

namespace command_args {

using command_table::Type;

template <class T>
using Read = std::expected<T, std::string>;

// The reader of each argument type and the C++ type it gives. `raw_args` is the call's own text,
// for the records that refuse a repeated key the parsed object has already folded.
template <Type t>
struct Arg;
template <> struct Arg<Type::text> { using type = std::string; static Read<type> read(const jsonio::Json&, std::string_view raw_args); };
template <> struct Arg<Type::flag> { using type = bool; static Read<type> read(const jsonio::Json&, std::string_view raw_args); };
template <> struct Arg<Type::u16> { using type = std::uint16_t; static Read<type> read(const jsonio::Json&, std::string_view raw_args); };
template <> struct Arg<Type::u32> { using type = std::uint32_t; static Read<type> read(const jsonio::Json&, std::string_view raw_args); };
template <> struct Arg<Type::count> { using type = std::uint64_t; static Read<type> read(const jsonio::Json&, std::string_view raw_args); };
template <> struct Arg<Type::texts> { using type = std::vector<std::string>; static Read<type> read(const jsonio::Json&, std::string_view raw_args); };
template <> struct Arg<Type::json> { using type = jsonio::Json; static Read<type> read(const jsonio::Json&, std::string_view raw_args); };
// The channel's id.
template <> struct Arg<Type::channel> { using type = std::uint32_t; static Read<type> read(const jsonio::Json&, std::string_view raw_args); };
template <> struct Arg<Type::provider> { using type = secrets::Service; static Read<type> read(const jsonio::Json&, std::string_view raw_args); };
// The operation names.
template <> struct Arg<Type::operations> { using type = std::vector<std::string>; static Read<type> read(const jsonio::Json&, std::string_view raw_args); };
template <>
struct Arg<Type::groups> {
  using type = std::vector<commands::menu::Group>;
  static Read<type> read(const jsonio::Json&, std::string_view raw_args);
};
template <>
struct Arg<Type::notice> {
  using type = commands::notice::Notice;
  static Read<type> read(const jsonio::Json&, std::string_view raw_args);
};
template <> struct Arg<Type::range> { using type = insights::Range; static Read<type> read(const jsonio::Json&, std::string_view raw_args); };
template <> struct Arg<Type::verified> { using type = accounts::native_claude::Verified; static Read<type> read(const jsonio::Json&, std::string_view raw_args); };
template <> struct Arg<Type::term_msg> { using type = terminal::cmd::TermCmd; static Read<type> read(const jsonio::Json&, std::string_view raw_args); };

template <Type t>
using Value = typename Arg<t>::type;

// The arguments of a command that takes none.
struct None {};

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid(std::string_view command, std::string_view key, std::string_view reason);
// The reason for an absent required key.
std::string missing(std::string_view command, std::string_view key);

// Overwrites every string the arguments hold, for the commands whose arguments carry a secret.
void wipe(std::string& text);
void wipe(std::vector<std::string>& texts);
template <class T>
void wipe(std::optional<T>& value) {
  if (value) wipe(*value);
}
template <class T>
void wipe(T&) {}

template <class A>
void wipe_fields(A& args) {
  if constexpr (!std::is_same_v<A, None>) boost::pfr::for_each_field(args, [](auto& field) { wipe(field); });
}

namespace detail {

template <std::size_t command, std::size_t at>
constexpr const command_table::Param& param() {
  return commands::table::entries[command].params.begin()[at];
}

// The type the `at`-th argument of the command decodes into.
template <std::size_t command, std::size_t at>
using Field = std::conditional_t<param<command, at>().optional, std::optional<Value<param<command, at>().type>>,
                                 Value<param<command, at>().type>>;

template <std::size_t command, class A, std::size_t... at>
constexpr bool pairs(std::index_sequence<at...>) {
  return (std::is_same_v<boost::pfr::tuple_element_t<at, A>, Field<command, at>> && ...);
}

// The `at`-th argument read into `out`; absent or null leaves an optional one none.
template <std::size_t command, std::size_t at, class F>
std::expected<void, std::string> read_field(const jsonio::Json& object, std::string_view raw_args, F& out) {
  constexpr const command_table::Param& p = param<command, at>();
  constexpr std::string_view name = commands::table::entries[command].name;
  const jsonio::Json* value = nullptr;
  if (object.is_object()) {
    auto it = object.find(std::string(p.key));
    if (it != object.end()) value = &*it;
  }
  if constexpr (p.optional) {
    if (value == nullptr || value->is_null()) return {};
  } else {
    if (value == nullptr) return std::unexpected(invalid(name, p.key, missing(name, p.key)));
  }
  auto read = Arg<p.type>::read(*value, raw_args);
  if (!read) return std::unexpected(invalid(name, p.key, read.error()));
  out = std::move(*read);
  return {};
}

}  // namespace detail

// The arguments of the table's `command`-th entry read from the call's argument object.
template <std::size_t command, class A>
Read<A> decode(const jsonio::Json& object, std::string_view raw_args) {
  constexpr const command_table::Entry& entry = commands::table::entries[command];
  if constexpr (std::is_same_v<A, None>) {
    static_assert(entry.params.empty(), "a handler without arguments belongs to a command without arguments");
    return None{};
  } else {
    static_assert(std::is_aggregate_v<A>, "a command's arguments are a plain struct");
    static_assert(boost::pfr::tuple_size_v<A> == entry.params.size(),
                  "the argument struct has one field per argument of the command's table entry");
    constexpr auto fields = std::make_index_sequence<boost::pfr::tuple_size_v<A>>{};
    static_assert(detail::pairs<command, A>(fields),
                  "each field of the argument struct has the type of the table entry's argument at its place");
    A out{};
    std::expected<void, std::string> status;
    [&]<std::size_t... at>(std::index_sequence<at...>) {
      ((status = detail::read_field<command, at>(object, raw_args, boost::pfr::get<at>(out))) && ...);
    }(fields);
    if (!status) return std::unexpected(status.error());
    return out;
  }
}

}  // namespace command_args
