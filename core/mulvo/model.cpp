/*
 * Gives each agent state two fixed spellings, one for JSON and one for display. `Unknown` leaves
 * the switch and shares the last return, so a value outside the enum gets a text too.
 */
#include "core/mulvo/model.h"

namespace mulvo::model {

std::string_view status_word(AgentStatus status) {
  switch (status) {
    case AgentStatus::Idle: return "idle";
    case AgentStatus::Working: return "working";
    case AgentStatus::Blocked: return "blocked";
    case AgentStatus::Done: return "done";
    case AgentStatus::Unknown: break;
  }
  return "unknown";
}

std::string_view status_name(AgentStatus status) {
  switch (status) {
    case AgentStatus::Idle: return "Idle";
    case AgentStatus::Working: return "Working";
    case AgentStatus::Blocked: return "Blocked";
    case AgentStatus::Done: return "Done";
    case AgentStatus::Unknown: break;
  }
  return "Unknown";
}

}  // namespace mulvo::model
