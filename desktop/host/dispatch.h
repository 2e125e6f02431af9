// The command dispatcher: every call of an application command from a page arrives here, is
// matched by its exact name, has its camelCase JSON arguments decoded and is run on the event
// loop or started on the growing pool. Exactly one reply goes back for every handled call.
#pragma once
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "desktop/host/app.h"

// One call as the shell hands it over. `window` is the label of the window whose web view made
// the call (taken from the view, never from the message); `args` is the JSON text of the
// argument object.
struct Call {
  std::string name;
  std::string args;
  std::string window;
  app::Responder respond;
};

// Handles the call and returns true when its name is one of the application's commands,
// whatever the command then answers; returns false (and replies nothing) otherwise, and the
// caller answers "Command {name} not found". Runs on the event-loop thread.
bool dispatch(app::Handle& handle, Call call);

// The command table's names, in table order (99 names).
std::vector<std::string_view> command_names();

// Where a command runs: "dispatcher", "event loop" or "pool"; none for a name not in the table.
std::optional<std::string_view> command_runs(std::string_view name);
