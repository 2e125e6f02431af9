// `quillmore fleet`: the saved machines as a device needs them (address, user, port, session and
// the host key to pin), or with --device the fleet that one paired device is approved for.
#include <cstdio>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "core/jsonio.h"
#include "core/machine/devices_fleet.h"
#include "core/machine/devices_fleet_json.h"
#include "core/machine/devices_sync.h"
#include "core/machine/devices_sync_json.h"
#include "core/machine/profiles.h"
#include "core/text.h"

namespace cli {

Handler declare_fleet(CLI::App& root) {
  // The parser fills this value after the function has returned, so it lives on the heap and the
  // lambda's copy of the pointer keeps it alive until the run.
  auto device = std::make_shared<std::optional<std::string>>();
  CLI::App* app = root.add_subcommand(
      "fleet", "Saved machines as a device needs them: resolved host/user/port, session, pinned host key");
  app->add_option("--device", *device)->type_name("<DEVICE>");

  auto run = [device](const Globals& globals) -> Outcome {
    std::string out;
    if (*device) {
      auto fleet = machine::devices::sync::approved_fleet(**device);
      if (!fleet) return fail(fleet.error().message());
      auto json = machine::devices::sync::to_json(*fleet);
      // This document has no text form: --json only picks compact over pretty JSON here, whereas
      // without --device it picks JSON over tab-separated lines.
      out = (globals.json ? jsonio::compact(json) : jsonio::pretty(json)) + "\n";
    } else {
      auto catalogue = machine::profiles::list();
      if (!catalogue) return fail(catalogue.error().message());
      auto entries = machine::devices::fleet(*catalogue);
      if (!entries) return fail(entries.error().message());
      if (globals.json) {
        out = jsonio::pretty(machine::devices::to_json(*entries)) + "\n";
      } else {
        // Four tab-separated columns, such as `desk`, `ana@box:22`, `main` and `(no host key)`; a
        // machine without a key still fills the last one.
        for (const auto& e : *entries)
          out += text::printable(e.label) + "\t" + text::printable(e.user) + "@" + text::printable(e.host) + ":" +
                 std::to_string(e.port) + "\t" + text::printable(e.session) + "\t" +
                 (e.hostkey ? text::printable(*e.hostkey) : std::string("(no host key)")) + "\n";
      }
    }
    // Output waits until the whole text is built, so a failure above prints nothing here. The
    // write's result is left to main, which checks the stream when it flushes.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return {};
  };
  return Handler{app, run, false};
}

}  // namespace cli
