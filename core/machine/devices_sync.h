// The approved fleet of a paired device: one fleet entry for this Mac and one for every approved
// machine still present, enabled and unchanged in the multiplexer's catalogue, each with a
// verified SSH host key.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine/devices_fleet.h"
#include "core/machine/errors.h"

namespace machine::devices::sync {

struct ApprovedMachine {
  std::string id;  // "local" for this Mac
  FleetEntry entry;
};

struct ApprovedFleet {
  std::uint8_t schema = 1;
  std::string generated_at;  // "%Y-%m-%dT%H:%M:%SZ", UTC
  std::vector<ApprovedMachine> machines;
};

std::expected<ApprovedFleet, mulvo::Error> approved_fleet(std::string_view fp);

// The catalogue records of the approved machines still installed: "local" and machines gone
// from the catalogue or disabled there are left out; an enabled one whose target or session
// changed fails with "approved machine target or session changed; authorize it again".
std::expected<std::vector<Machine>, mulvo::Error> installed(const std::vector<Machine>& approved,
                                                            const std::vector<Machine>& catalogue);

}  // namespace machine::devices::sync
