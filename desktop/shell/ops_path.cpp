// The path operations pages may call, over the lexical rules and folders of path_rules.
#include <unistd.h>

#include <filesystem>

#include "desktop/host/context.h"
#include "desktop/shell/gtk_impl.h"
#include "desktop/shell/path_rules.h"

namespace shell {
namespace {

using jsonio::Json;

// Answers the pages' path calls by reading their arguments, handing them to path_rules and
// wrapping the result as JSON. Rules that can refuse pass through text_or_error, which turns a
// refusal into a failed reply. What depends on the running process, its executable's folder and
// its current folder, is looked up afresh in each call that needs it.
app::Reply text_or_error(const std::expected<std::string, std::string>& r) {
  if (!r) return fail(r.error());
  return json_reply(Json(*r));
}

const std::vector<OpEntry> kPathOps = {
    {"resolve_directory", [](OpCall& c) -> app::Reply {
       const int directory = static_cast<int>(c.args.integer("directory", 0, 1000));
       std::error_code ec;
       // Follows the link to the file of the running program. With an error code given it does not
       // throw for a failed lookup; the folder is then passed on as an empty string.
       const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
       const auto env = path_rules::system_env(ec ? std::string() : exe.parent_path().string(),
                                               c.impl.context.config.identifier);
       return text_or_error(path_rules::resolve_directory(directory, c.args.maybe_text("path"), env));
     }},
    {"resolve", [](OpCall& c) -> app::Reply {
       std::error_code ec;
       // Relative paths are resolved against this folder. The lookup can fail, for instance when
       // the folder has been deleted, and the call is then refused.
       const auto cwd = std::filesystem::current_path(ec);
       if (ec) return fail("the current folder cannot be read");
       return json_reply(Json(path_rules::resolve(c.args.texts("paths"), cwd.string())));
     }},
    {"normalize", [](OpCall& c) -> app::Reply { return json_reply(Json(path_rules::normalize(c.args.text("path")))); }},
    {"join", [](OpCall& c) -> app::Reply { return json_reply(Json(path_rules::join(c.args.texts("paths")))); }},
    {"dirname", [](OpCall& c) -> app::Reply { return text_or_error(path_rules::dirname(c.args.text("path"))); }},
    {"extname", [](OpCall& c) -> app::Reply { return text_or_error(path_rules::extname(c.args.text("path"))); }},
    {"basename", [](OpCall& c) -> app::Reply {
       return text_or_error(path_rules::basename(c.args.text("path"), c.args.maybe_text("ext")));
     }},
    {"is_absolute", [](OpCall& c) -> app::Reply {
       return std::string(path_rules::is_absolute(c.args.text("path")) ? "true" : "false");
     }},
};

}  // namespace

const std::vector<OpEntry>& path_ops() { return kPathOps; }

}  // namespace shell
