// The machine a command's optional `machine` argument names, as the transport its work runs
// over. Every command that reads files or runs git on a machine resolves it here, so the rule
// lives in one place.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "machine/transport.h"

namespace live {

class Mulvo;

namespace resolve {

// None is this computer and never fails. An id must pass `valid_machine_id` ("invalid machine id
// " and the id as a quoted string), name a machine of the catalogue ("unknown machine ID") that
// is enabled ("machine LABEL is disabled"); a failed catalogue read gives its text. The result
// is that machine's SSH transport.
std::expected<machine::Transport, std::string> transport(Mulvo& mulvo, const std::optional<std::string>& id);

}  // namespace resolve
}  // namespace live
