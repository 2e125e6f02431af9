// The agents' integrations as the multiplexer reports them: its `integration status` report
// read into one entry per agent, and `integration install` run for one of them. Every call runs
// the multiplexer's command line afresh, without a session, and keeps no state.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"
#include "core/jsonio_fwd.h"

namespace mulvo::hook_status {

struct Integration {
  std::string id;                      // the integration id, the argument of `install`
  bool on_mac = false;                 // installed in any state, or the agent's folder exists
  std::string hook;                    // "current", "outdated" or "missing"
  std::optional<std::string> version;  // "v" and digits, from the status text
  std::string path;                    // the configuration path in the line's last parentheses

  bool operator==(const Integration&) const = default;
};

// One report line "<id ...>: <status text> (<path>)" as an entry, `home` deciding "on_mac" for a
// missing hook; none for a line of another form.
std::optional<Integration> parse(std::string_view line, const std::filesystem::path& home);

// The report of `mulvo integration status` (5 s, 65536 bytes), in its order; empty when the
// multiplexer is missing or the run fails in any way. Never fails.
std::vector<Integration> list();

// Installs the integration of a listed id (30 s, 65536 bytes of error output): "unknown agent"
// (not_found), the discovery error, "timed out" (timeout), the program that cannot start
// (not_installed), or, as tool_failed, "output too large", the last non-empty line of the error
// output or "install failed".
std::expected<void, fault::Error> install(std::string_view id);

// {"id","on_mac","hook","version","path"} per entry, in this order.
jsonio::Json to_json(const std::vector<Integration>& list);

}  // namespace mulvo::hook_status
