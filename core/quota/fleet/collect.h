// Fleet collection: this Mac's report next to the reports of the enabled catalogue machines, each
// asked over SSH (`quota --json --sessions`, 10 s, 2 MiB) on a thread of its own, with the last
// good reply kept in fleet/<catalogue id>.json (compact, mode 0600). A machine that cannot be
// reached is shown with its kept reply, provided that reply names the machine's pinned host key.
// Every report of a machine, fresh or kept, is shown with its shares left held within 0 to 100 %
// and without month costs below 0.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/machine/catalogue.h"
#include "core/quota/fleet/fleet.h"

namespace quota::fleet {

// A catalogue id that can be asked and name a cache file: 1 to 64 bytes of ASCII letters, digits,
// "-" and "_", not beginning with "-".
bool valid_id(std::string_view id);

// The cache file of a catalogue machine.
std::filesystem::path cache_path(const std::filesystem::path& data_dir, std::string_view id);

// Asks every enabled machine with a valid id other than "local" (in parallel, results in catalogue order; a later
// machine that turns out to be one already collected is dropped) and merges. Never fails.
Fleet collect(output::QuotaReport report, const std::vector<machine::Machine>& machines,
              const std::filesystem::path& data_dir);

// Asks one machine at `now` (the collection's start).
Node fetch(const machine::Machine& machine, const std::filesystem::path& data_dir, std::int64_t now);

// The live, recent accounts of a machine's kept reply: nothing unless the machine is enabled with a
// valid id and its reply arrived within 300 s before `now` (30 s after) and names its pinned host
// key; then its active accounts (bound ones for Claude) fetched between 300 s before and 30 s
// after `now` on this Mac's clock.
std::optional<std::vector<output::QuotaAccount>> cached_accounts(const machine::Machine& machine,
                                                                 const std::filesystem::path& data_dir,
                                                                 std::int64_t now);

}  // namespace quota::fleet
