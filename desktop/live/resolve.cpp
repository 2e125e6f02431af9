/*
 * Maps an optional machine id to a transport; a given id goes through `Mulvo::endpoint`, which may
 * create or revoke an endpoint.
 */
#include "desktop/live/resolve.h"

#include "desktop/live/mulvo.h"

namespace live::resolve {

std::expected<machine::Transport, fault::Error> transport(Mulvo& mulvo, const std::optional<std::string>& id) {
  if (!id) return machine::Transport::local();
  auto endpoint = mulvo.endpoint(id);
  if (!endpoint) return std::unexpected(endpoint.error());
  return (*endpoint)->transport();
}

}  // namespace live::resolve
