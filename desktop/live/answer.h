// Answering an agent that waits for the user in a pane: the agent must still be blocked and the
// prompt the user saw still among the pane's last 60 lines before one key is sent, Enter to allow
// and Escape to deny. A failed check sends nothing; a failed key request is not repeated.
#pragma once
#include <expected>
#include <string>

#include "core/mulvo/api.h"
#include "desktop/host/app.h"

namespace live::answer {

// On `client`: "that agent is no longer waiting" when no pane `pane_id` runs an agent that is
// blocked, "the prompt changed" when `expect` is not in its last 60 lines (an empty `expect`
// always is), both conflicts, or the failure of the snapshot, read or key request.
std::expected<void, app::Failure> pane_answer(const mulvo::api::Client& client, const std::string& pane_id, bool allow,
                                              const std::string& expect);

}  // namespace live::answer
