// The front end's command table as data: every command's name, where it runs and its arguments
// (camelCase key, JSON type, optional or not). The dispatcher pairs each entry with its handler;
// the front-end build compiles this table alone into the client's argument types, so renaming
// an argument here fails that build until the front end follows.
#pragma once
#include <string_view>
#include <vector>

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
  Type type;
  bool optional = false;
};

struct Spec {
  std::string_view name;
  Runs runs;
  std::vector<Param> params;
  // The arguments carry a secret value: the dispatcher wipes every copy it made of them.
  bool secret = false;
};

// The 97 commands in table order; names are unique.
const std::vector<Spec>& specs();

// "dispatcher", "event loop" or "pool".
std::string_view runs_word(Runs runs);

}  // namespace command_table
