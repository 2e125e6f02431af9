/*
 * Asks another machine over SSH to change its live login and turns the exit status and JSON reply
 * into a result or an error. An exit status other than 255 is taken as the machine's own answer.
 * No result from the run, an end without an exit status, or 255 leaves the outcome open, so a
 * second SSH call reads the account list to settle it.
 */
#include "core/quota/fleet/switch.h"

#include "core/accounts/account_json.h"
#include "core/jsonio.h"
#include "core/machine/ssh.h"
#include "core/process/run.h"

namespace quota::fleet {

namespace {

// The two calls run one after the other, so an unsettled switch can use both time limits: 120 + 10
// = 130 seconds.
constexpr std::uint64_t SWITCH_TIMEOUT_SECS = 120;
constexpr std::uint64_t SWITCH_CAP = 64u << 10;
constexpr std::uint64_t LIST_TIMEOUT_SECS = 10;
constexpr std::uint64_t LIST_CAP = 1u << 20;

// Whether the machine now lists the account as its live login.
std::expected<std::optional<bool>, accounts::Error> verify(const machine::Machine& machine, const std::string& provider,
                                                       const std::string& alias) {
  auto command = machine::ssh::vossaline(machine.target, {"account", "list", "--json"});
  if (!command) return std::unexpected(accounts::err(command.error().message()));
  auto ran = process::run(std::move(*command), process::RunOptions::strict(std::chrono::seconds(LIST_TIMEOUT_SECS), LIST_CAP));
  if (!ran) return std::unexpected(accounts::err("unreachable"));
  auto value = jsonio::parse_strict(ran->out);
  if (!value || !value->is_array()) return std::unexpected(accounts::err("unreachable"));
  bool live = false;
  for (const auto& item : *value) {
    auto account = accounts::account_from_json(item);
    // One unreadable entry fails the whole check, even if the wanted login was already found.
    if (!account) return std::unexpected(accounts::err("unreachable"));
    live = live || (accounts::to_string(account->provider) == provider && account->alias == alias && account->active);
  }
  if (!live) return std::unexpected(accounts::err("unreachable"));
  // Empty still means success: the login is live now, but the list cannot tell whether it was live
  // before the call.
  return std::optional<bool>();
}

}  // namespace

std::expected<std::optional<bool>, accounts::Error> switch_on(const machine::Machine& machine,
                                                          accounts::Agent provider, const std::string& alias,
                                                          const std::string& by) {
  if (!accounts::valid_alias(alias)) return std::unexpected(accounts::err("Invalid account name"));
  const std::string name(accounts::to_string(provider));
  auto command = machine::ssh::vossaline(machine.target, {"account", "use", name, alias, "--by", by, "--json"});
  if (!command) return std::unexpected(accounts::err(command.error().message()));
  auto ran = process::run(std::move(*command), process::RunOptions::strict(std::chrono::seconds(SWITCH_TIMEOUT_SECS), SWITCH_CAP));
  if (ran && ran->status.exited() && ran->status.code() == 0) {
    auto value = jsonio::parse(ran->out);
    if (!value) return std::unexpected(accounts::err("unreadable reply"));
    // {"changed": false} returns false, while a reply without a boolean "changed" returns none;
    // both count as success.
    if (value->is_object())
      if (auto it = value->find("changed"); it != value->end() && it->is_boolean()) return it->get<bool>();
    return std::optional<bool>();
  }
  // 255 is the status ssh uses for its own failures, so it says nothing about the switch and goes
  // on to the check.
  if (ran && ran->status.exited() && ran->status.code() != 255) {
    auto value = jsonio::parse(ran->out);
    // Stays empty when the reply is unreadable or has no text "error", which leads to the general
    // message below.
    std::string code;
    if (value && value->is_object())
      if (auto it = value->find("error"); it != value->end() && it->is_string()) code = it->get<std::string>();
    if (code == "not_saved")
      return std::unexpected(accounts::err("Unknown account " + name + ":" + alias, accounts::Error::Kind::not_saved));
    if (code == "keychain_locked")
      return std::unexpected(accounts::err("Keychain is locked", accounts::Error::Kind::keychain_locked));
    return std::unexpected(accounts::err("switch failed on that machine"));
  }
  return verify(machine, name, alias);
}

}  // namespace quota::fleet
