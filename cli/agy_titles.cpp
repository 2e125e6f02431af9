// `quillmore agy-titles IDS...`: the titles of Antigravity conversations by id, as one compact
// JSON object (Antigravity never sets a terminal title). Ids without a title are left out.
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "core/insights/antigravity.h"
#include "core/jsonio.h"
#include "core/paths.h"

namespace cli {

Handler declare_agy_titles(CLI::App& root) {
  auto ids = std::make_shared<std::vector<std::string>>();
  CLI::App* app =
      root.add_subcommand("agy-titles", "agy session titles by conversation id, as JSON (agy never sets a terminal title)");
  app->group("");  // hidden from the help
  app->add_option("ids", *ids)->type_name("[IDS]...");
  auto run = [ids](const Globals&) -> Outcome {
    jsonio::Json out = jsonio::Json::object();
    for (const auto& [id, title] : insights::antigravity::titles(paths::home(), *ids))
      jsonio::append_member(out, id, title);
    std::string text = jsonio::compact(out) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    return {};
  };
  return Handler{app, run, false};
}

}  // namespace cli
