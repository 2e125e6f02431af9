// `statusline-install`: points Claude Code's status line in ~/.claude/settings.json at this
// program's `statusline-tap`, wrapping the command that was there.
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "core/accounts/statusline.h"
#include "core/paths.h"
#include "core/text.h"

namespace cli {

Handler declare_statusline_install(CLI::App& root) {
  Handler handler;
  handler.app = root.add_subcommand("statusline-install", "Install Claude status-line tap in ~/.claude/settings.json");
  handler.before_session = true;
  handler.run = [](const Globals&) -> Outcome {
    std::error_code ec;
    auto exe = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    std::string home_text = paths::home().string();
    if (!text::valid_utf8(home_text)) home_text.clear();
    if (auto installed = accounts::statusline::install(home_text, exe); !installed)
      return fail(installed.error().message());
    return {};
  };
  return handler;
}

}  // namespace cli
