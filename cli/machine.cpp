// `quillmore machine list`: this Mac and the multiplexer's saved machines with whether each
// one's multiplexer answers, as tab-separated lines or as a pretty JSON list of statuses.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "cli/output.h"
#include "core/jsonio.h"
#include "core/machine/identity.h"
#include "core/machine/profiles.h"
#include "core/machine/profiles_json.h"
#include "core/text.h"

namespace cli {

namespace {

using output::write_out;

}  // namespace

Handler declare_machine(CLI::App& root) {
  CLI::App* app = root.add_subcommand("machine", "Saved machines");
  app->require_subcommand(1);
  CLI::App* list = app->add_subcommand("list", "List the local machine and mulvo's saved SSH profiles");
  auto run = [app, list](const Globals& globals) -> Outcome {
    if (!list->parsed()) return help_of(*app);
    auto statuses = machine::profiles::list_with_status();
    if (!statuses) return fail(statuses.error().message());
    if (globals.json) {
      write_out(jsonio::pretty(machine::profiles::to_json(*statuses)) + "\n");
      return {};
    }
    // Labels and targets come from the catalogue; nothing reaches the terminal raw.
    std::string out = "local\t" + text::printable(machine::local_label()) + "\tlocal\t" +
                      text::printable(globals.session.value_or("")) + "\tenabled\n";
    for (const auto& s : *statuses) {
      const auto& m = s.machine;
      out += text::printable(m.id) + "\t" + text::printable(m.label) + "\t" + text::printable(m.target) + "\t" +
             text::printable(m.session) + "\t" + text::printable(s.detail) + "\n";
    }
    write_out(out);
    return {};
  };
  return Handler{app, run, false};
}

}  // namespace cli
