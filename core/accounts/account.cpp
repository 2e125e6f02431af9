/*
 * Turns account rows into JSON and back through the binding in account_json.h; a provider travels
 * as its name, and a name that agent_from_str refuses fails the read.
 */
#include "core/accounts/account_json.h"

namespace accounts {

jsonio::Json json_write(const Agent& provider) { return std::string(to_string(provider)); }

jsonio::record::Status read_json(const jsonio::Json& j, Agent& provider, const jsonio::record::Where& at) {
  std::string name;
  if (auto r = jsonio::record::Codec<std::string>::read(j, name, at); !r) return r;
  auto parsed = agent_from_str(name);
  if (!parsed) return std::unexpected(parsed.error().message());
  // Assigned only after the name parsed, so a failed read leaves the caller's value alone.
  provider = *parsed;
  return {};
}

jsonio::Json to_json(const Account& account) { return jsonio::record::write(account); }

std::expected<Account, std::string> account_from_json(const jsonio::Json& value) {
  return jsonio::record::read<Account>(value);
}

}  // namespace accounts
