// The front end's command table: every command area's entries (desktop/commands/<area>.h), the
// areas one after the other in the order below. It is a constant expression: the checks below
// and each area's own (its handlers pair with its entries) run at compile time, and the
// front-end build compiles the table alone into the client's argument and reply types.
#pragma once
#include <cstddef>

#include "desktop/host/command_table.h"
#include "desktop/commands/accounts.h"
#include "desktop/commands/app.h"
#include "desktop/commands/assistant.h"
#include "desktop/commands/changes.h"
#include "desktop/commands/devices.h"
#include "desktop/commands/insights.h"
#include "desktop/commands/links.h"
#include "desktop/commands/notice.h"
#include "desktop/commands/notify.h"
#include "desktop/commands/quota.h"
#include "desktop/commands/secrets.h"
#include "desktop/commands/terminal.h"
#include "desktop/commands/workspace.h"

namespace commands::table {

// The command areas in table order; the dispatcher takes their handlers in the same order.
using All =
    command_table::Areas<::commands::Commands, ::commands::terminal::Commands, ::commands::workspace::Commands,
                         ::commands::secrets::Commands, ::commands::quota::Commands, ::commands::accounts::Commands,
                         ::commands::devices::Commands, ::commands::insights::Commands, ::commands::notify::Commands,
                         ::commands::notice::Commands, ::commands::assistant::Commands, ::commands::changes::Commands,
                         ::commands::links::Commands>;

// The 99 commands in table order.
inline constexpr auto entries = All::entries();

static_assert(
    [] {
      for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t j = i + 1; j < entries.size(); ++j)
          if (entries[i].name == entries[j].name) return false;
      return true;
    }(),
    "two commands share a name");

// A command that takes a secret value or an API key has its arguments wiped after the call.
static_assert(
    [] {
      for (const command_table::Entry& entry : entries)
        for (const command_table::Param& param : entry.params)
          if ((param.key == "value" || param.key == "key") && !entry.secret) return false;
      return true;
    }(),
    "a command taking a secret value is not marked secret");

// Every command states its reply's type.
static_assert(
    [] {
      for (const command_table::Entry& entry : entries)
        if (entry.reply.empty()) return false;
      return true;
    }(),
    "a command without a reply type");

}  // namespace commands::table
