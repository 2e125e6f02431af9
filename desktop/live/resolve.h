// The machine a command's optional `machine` argument names, as the transport its work runs
// over. Every command that reads files or runs git on a machine resolves it here, so the rule
// lives in one place.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "core/fault.h"
#include "core/machine/transport.h"

namespace live {

class Mulvo;

namespace resolve {

// None is this computer and never fails. An id is resolved through `Mulvo::endpoint`, with its
// rules and texts (a valid id of an enabled catalogue machine with a valid session); the result
// is that endpoint's SSH transport.
std::expected<machine::Transport, fault::Error> transport(Mulvo& mulvo, const std::optional<std::string>& id);

}  // namespace resolve
}  // namespace live
