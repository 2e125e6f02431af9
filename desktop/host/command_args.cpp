/*
 * Reads one JSON argument value at a time into the C++ type that the command table names for it.
 * `decode` in the header picks the reader by type, and it puts the command and key in front of any
 * error, so the readers return the bare reason. Integers pass through one range check, strings and
 * names through the `decode` namespace, and larger records go to the modules that own them. The
 * readers share no state, and those that walk several elements or members stop at the first
 * failure.
 */
#include "desktop/host/command_args.h"

#include <limits>

#include "desktop/host/decode.h"
#include "core/jsonio.h"
#include "core/secrets/registry.h"

namespace command_args {

using decode::describe;
using decode::invalid_type;
using jsonio::Json;

namespace {

// The JSON library stores signed and unsigned integers as separate kinds, so both are tried. A
// float such as 3.0 is neither and is reported as an invalid type, while an integer outside the
// range is an invalid value: 70000 with a `max` of 65535 gives "invalid value: integer `70000`,
// expected u16".
Read<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view what) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return std::unexpected("invalid value: " + describe(v) + ", expected " + std::string(what));
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The sign has to be tested before the cast: -1 would turn into the largest 64-bit value and
    // pass when `max` is that same value.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
      return std::unexpected("invalid value: " + describe(v) + ", expected " + std::string(what));
    return static_cast<std::uint64_t>(n);
  }
  return std::unexpected(invalid_type(v, what));
}

template <class I>
Read<I> read_integer(const Json& v, std::string_view what) {
  auto n = read_unsigned(v, std::numeric_limits<I>::max(), what);
  if (!n) return std::unexpected(n.error());
  // The range was checked in 64 bits, so this narrowing loses nothing; unchecked, 65536 would
  // become 0 as a u16.
  return static_cast<I>(*n);
}

// Keys are checked in the order listed and other members are ignored. Callers need this to succeed
// before they index a const object by these keys, because the library leaves that undefined for an
// absent key.
std::expected<void, std::string> require_strings(const Json& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  for (auto k : keys) {
    auto it = v.find(std::string(k));
    if (it == v.end()) return std::unexpected("missing field `" + std::string(k) + "`");
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
  }
  return {};
}

}  // namespace

std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// `decode` passes this text to `invalid` as the reason, so the message names both twice: "invalid
// args `id` for command `x`: command x missing required key id".
std::string missing(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

// Overload resolution prefers these two functions to the header's empty `wipe(T&)`. A field type
// without an overload of its own falls to that template and is left as it is.
void wipe(std::string& text) { secrets::keychain::wipe(text); }

void wipe(std::vector<std::string>& texts) {
  for (auto& text : texts) wipe(text);
}

Read<std::string> Arg<Type::text>::read(const Json& v, std::string_view) { return decode::text(v); }

// Nothing is coerced: 0, 1 and "true" are all refused.
Read<bool> Arg<Type::flag>::read(const Json& v, std::string_view) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Read<std::uint16_t> Arg<Type::u16>::read(const Json& v, std::string_view) {
  return read_integer<std::uint16_t>(v, "u16");
}

Read<std::uint32_t> Arg<Type::u32>::read(const Json& v, std::string_view) {
  return read_integer<std::uint32_t>(v, "u32");
}

Read<std::uint64_t> Arg<Type::count>::read(const Json& v, std::string_view) {
  return read_integer<std::uint64_t>(v, "u64");
}

// One element that is not a string fails the whole list, and the error describes that element
// without its position. An empty array gives an empty vector.
Read<std::vector<std::string>> Arg<Type::texts>::read(const Json& v, std::string_view) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = decode::text(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// A required argument may be JSON null here, since `read_field` refuses only an absent key.
Read<Json> Arg<Type::json>::read(const Json& v, std::string_view) { return v; }

Read<std::uint32_t> Arg<Type::channel>::read(const Json& v, std::string_view) {
  // The member must be known to exist before the const lookup below. Other members are ignored, so
  // {"channel": 7} reads as 7.
  if (!v.is_object() || !v.contains("channel")) return std::unexpected(invalid_type(v, "a channel"));
  return read_integer<std::uint32_t>(v["channel"], "a channel id");
}

Read<secrets::Service> Arg<Type::provider>::read(const Json& v, std::string_view) {
  auto r = decode::variant(v, {"github", "stripe", "generic"}, "a provider name");
  if (!r) return std::unexpected(r.error());
  // The dereference relies on `service_from` knowing each name in the list above; a name added
  // there has to be known to it as well.
  return *secrets::service_from(*r);
}

// Order and duplicates are kept as sent.
Read<std::vector<std::string>> Arg<Type::operations>::read(const Json& v, std::string_view) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    auto r = decode::variant(e, {"github_user", "stripe_balance"}, "an operation name");
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Read<std::vector<commands::menu::Group>> Arg<Type::groups>::read(const Json& v, std::string_view raw_args) {
  // The records refuse a repeated key, which the argument object has already folded; read them
  // again from the call's own text.
  auto strict = jsonio::parse_strict(raw_args, {"title", "items", "id", "label", "accel", "enabled"});
  if (!strict) return std::unexpected(strict.error());
  // The strict parse serves only as a gate: its value is dropped, and the records are decoded from
  // `v` written back to text.
  return commands::menu::decode_groups(jsonio::compact(v));
}

Read<commands::notice::Notice> Arg<Type::notice>::read(const Json& v, std::string_view raw_args) {
  auto strict = jsonio::parse_strict(
      raw_args, {"id", "kind", "title", "subtitle", "body", "sound", "thread", "machineId", "workspaceId", "paneId"});
  if (!strict) return std::unexpected(strict.error());
  return commands::notice::decode(jsonio::compact(v));
}

// An object tagged by "kind" ("days" with "days", "all", or "custom" with "since" and "until");
// other members are ignored. The dates are the report's to check.
Read<insights::Range> Arg<Type::range>::read(const Json& v, std::string_view) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "internally tagged enum Range"));
  auto it = v.find("kind");
  if (it == v.end()) return std::unexpected("missing field `kind`");
  // `decode::variant` would also take an object such as {"all": null}; this test limits the tag to
  // a plain string.
  if (!it->is_string()) return std::unexpected(invalid_type(*it, "variant identifier"));
  auto kind = decode::variant(*it, {"days", "all", "custom"}, "variant identifier");
  if (!kind) return std::unexpected(kind.error());
  // Gives a pointer into `v` rather than a copy. A member that is present but null counts as found
  // and then fails its type check.
  auto member = [&](const char* key) -> std::expected<const Json*, std::string> {
    auto m = v.find(key);
    if (m == v.end()) return std::unexpected("missing field `" + std::string(key) + "`");
    return &*m;
  };
  if (*kind == "all") return insights::Range::all();
  if (*kind == "days") {
    auto days = member("days");
    if (!days) return std::unexpected(days.error());
    auto n = read_integer<std::uint32_t>(**days, "u32");
    if (!n) return std::unexpected(n.error());
    return insights::Range::last(*n);
  }
  // Only "custom" is left here. "since" is read first, so it is the one reported when both are
  // absent.
  std::string dates[2];
  const char* keys[] = {"since", "until"};
  for (int i = 0; i < 2; ++i) {
    auto m = member(keys[i]);
    if (!m) return std::unexpected(m.error());
    auto text = decode::text(**m);
    if (!text) return std::unexpected(text.error());
    dates[i] = std::move(*text);
  }
  return insights::Range::custom(std::move(dates[0]), std::move(dates[1]));
}

// An object with the four members in any order, or an array of the four in field order.
Read<accounts::native_claude::Verified> Arg<Type::verified>::read(const Json& v, std::string_view) {
  accounts::native_claude::Verified out;
  if (v.is_array()) {
    if (v.size() != 4)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct Verified with 4 elements");
    // Element i is stored through `fields[i]`, so this order defines the array form. All four are
    // strings, so swapping two entries would compile and silently exchange their values.
    std::string* fields[] = {&out.alias, &out.generation, &out.acct, &out.email};
    for (size_t i = 0; i < 4; ++i) {
      auto r = decode::text(v[i]);
      if (!r) return std::unexpected(r.error());
      *fields[i] = std::move(*r);
    }
    return out;
  }
  // Any value that is neither an array nor an object also ends here, with "expected a map".
  auto r = require_strings(v, {"alias", "generation", "acct", "email"});
  if (!r) return std::unexpected(r.error());
  out.alias = v["alias"].get<std::string>();
  out.generation = v["generation"].get<std::string>();
  out.acct = v["acct"].get<std::string>();
  out.email = v["email"].get<std::string>();
  return out;
}

Read<terminal::cmd::TermCmd> Arg<Type::term_msg>::read(const Json& v, std::string_view) {
  return terminal::cmd::decode(v);
}

}  // namespace command_args
