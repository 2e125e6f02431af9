// Switching the live login on another machine of the catalogue: its own command-line program is
// run over SSH (`account use <provider> <alias> --by <by> --json`, 120 s, 64 KiB). When the SSH
// call itself fails the switch may still have happened there, so the machine's account list
// (`account list --json`, 10 s, 1 MiB) decides. Nothing local changes.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "core/accounts/error.h"
#include "core/accounts/store.h"
#include "core/machine/catalogue.h"

namespace quota::fleet {

// Whether the live login changed there (none when the reply did not say), or: "Invalid account
// name" (nothing is sent), the SSH command's own error, "unreadable reply", "Unknown account
// <provider>:<alias>" (not_saved), "Keychain is locked" (keychain_locked), "switch failed on that
// machine", "unreachable". The kinds come from the error code of the machine's reply.
std::expected<std::optional<bool>, accounts::Error> switch_on(const machine::Machine& machine,
                                                          accounts::Agent provider, const std::string& alias,
                                                          const std::string& by);

}  // namespace quota::fleet
