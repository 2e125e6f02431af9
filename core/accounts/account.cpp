#include "accounts/account_json.h"

namespace accounts {

jsonio::Json to_json(const Account& account) {
  jsonio::Json out = jsonio::Json::object();
  out["provider"] = std::string(to_string(account.provider));
  out["alias"] = account.alias;
  out["active"] = account.active;
  out["switchable"] = account.switchable;
  if (account.tier) out["tier"] = *account.tier;
  if (account.acct) out["acct"] = *account.acct;
  out["native"] = account.native;
  if (account.email) out["email"] = *account.email;
  return out;
}

std::expected<Account, std::string> account_from_json(const jsonio::Json& value) {
  if (!value.is_object()) return std::unexpected("account row is not an object");
  Account out;
  auto required = [&](const char* key) -> const jsonio::Json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  auto provider = required("provider");
  if (provider == nullptr || !provider->is_string()) return std::unexpected("account row has no provider");
  auto parsed = provider_from_str(provider->get<std::string>());
  if (!parsed) return std::unexpected(parsed.error().message());
  out.provider = *parsed;
  auto alias = required("alias");
  if (alias == nullptr || !alias->is_string()) return std::unexpected("account row has no alias");
  out.alias = *alias;
  auto active = required("active");
  auto switchable = required("switchable");
  if (active == nullptr || !active->is_boolean() || switchable == nullptr || !switchable->is_boolean())
    return std::unexpected("account row has no active or switchable flag");
  out.active = *active;
  out.switchable = *switchable;
  if (auto native = required("native"); native != nullptr) {
    if (!native->is_boolean()) return std::unexpected("account row has an invalid native flag");
    out.native = *native;
  }
  for (auto [key, member] : {std::pair{"tier", &out.tier}, std::pair{"acct", &out.acct}, std::pair{"email", &out.email}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(std::string("account row has an invalid ") + key);
    *member = it->get<std::string>();
  }
  return out;
}

}  // namespace accounts
