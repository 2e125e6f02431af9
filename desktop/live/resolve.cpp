#include "live/resolve.h"

#include "text.h"
#include "live/mulvo.h"
#include "machine/profiles.h"

namespace live::resolve {

std::expected<machine::Transport, std::string> transport(Mulvo&, const std::optional<std::string>& id) {
  if (!id) return machine::Transport::local();
  if (!valid_machine_id(*id)) return std::unexpected("invalid machine id " + text::quoted(*id));
  auto machines = machine::profiles::list();
  if (!machines) return std::unexpected(machines.error().message());
  for (const auto& m : *machines) {
    if (m.id != *id) continue;
    if (!m.enabled) return std::unexpected("machine " + m.label + " is disabled");
    return machine::Transport::ssh(m.target);
  }
  return std::unexpected("unknown machine " + *id);
}

}  // namespace live::resolve
