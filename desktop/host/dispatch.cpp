#include "desktop/host/dispatch.h"

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "desktop/commands/table.h"
#include "desktop/host/command_kit.h"
#include "desktop/host/pool.h"
#include "core/jsonio.h"
#include "core/secrets/registry.h"

// Overwrites every string of a parsed argument object.
void command_kit::wipe_strings(jsonio::Json& v) {
  if (v.is_string()) {
    secrets::keychain::wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& e : v) wipe_strings(e);
  }
}

namespace {

using app::Reply;
using command_kit::wipe_strings;
using command_table::Ctx;
using command_table::Entry;
using command_table::Handler;
using command_table::Runs;
using jsonio::Json;

// A table entry with its handler.
struct Command {
  const Entry& entry;
  const Handler& handler;
};

// Each command's handler, by its place in the table.
const std::array<const Handler*, commands::table::entries.size()>& handlers() {
  static const auto list = [] {
    std::array<const Handler*, commands::table::entries.size()> out{};
    commands::table::All::handlers(out);
    return out;
  }();
  return list;
}

// A command's place in the table, by name.
const std::map<std::string_view, std::size_t, std::less<>>& index() {
  static const auto map = [] {
    std::map<std::string_view, std::size_t, std::less<>> m;
    for (std::size_t i = 0; i < commands::table::entries.size(); ++i) m.emplace(commands::table::entries[i].name, i);
    return m;
  }();
  return map;
}

std::optional<Command> lookup(std::string_view name) {
  auto it = index().find(name);
  if (it == index().end()) return std::nullopt;
  return Command{commands::table::entries[it->second], *handlers()[it->second]};
}

// The call's argument object: an unreadable or non-object text reads as {}. A parsed text of a
// command that carries a secret and that is not an object is wiped here; the object is wiped once
// its arguments are decoded.
Json argument_object(const Entry& command, const std::string& raw_args) {
  Json object = Json::object();
  if (!raw_args.empty()) {
    auto parsed = jsonio::parse(raw_args);
    if (parsed && parsed->is_object()) object = std::move(*parsed);
    if (parsed && command.secret) wipe_strings(*parsed);
  }
  return object;
}

// Decodes the arguments and runs only the command's early check: none when the call goes on to
// the pool; the argument error or the check's reply otherwise.
std::optional<Reply> run_check(const Command& command, app::Handle& handle, const std::string& window,
                               const std::string& raw_args) {
  try {
    Json object = argument_object(command.entry, raw_args);
    Ctx ctx{handle, window};
    return command.handler.check(ctx, object, raw_args);
  } catch (const std::exception& e) {
    return Reply(app::internal("task " + std::string(command.entry.name) + " failed: " + e.what()));
  }
}

// Decodes and runs one command; exceptions of the work become its error text. The arguments of a
// command that carries a secret are wiped once it has run, the raw text included.
Reply run(const Command& command, app::Handle& handle, const std::string& window, std::string& raw_args) {
  auto answer = [&]() -> Reply {
    try {
      Json object = argument_object(command.entry, raw_args);
      Ctx ctx{handle, window};
      return command.handler.run(ctx, object, raw_args);
    } catch (const std::exception& e) {
      if (!command.handler.on_pool_failure.empty()) return std::string(command.handler.on_pool_failure);
      return app::internal("task " + std::string(command.entry.name) + " failed: " + e.what());
    }
  }();
  if (command.entry.secret) secrets::keychain::wipe(raw_args);
  return answer;
}

}  // namespace

bool dispatch(app::Handle& handle, Call call) {
  auto found = lookup(call.name);
  if (!found) return false;
  Command command = *found;
  if (command.entry.runs != Runs::pool) {
    call.respond(run(command, handle, call.window, call.args));
    return true;
  }
  if (command.handler.check != nullptr) {
    if (auto early = run_check(command, handle, call.window, call.args)) {
      call.respond(std::move(*early));
      return true;
    }
  }
  auto respond = call.respond;
  bool started = handle.pool.spawn([&handle, command, call = std::move(call)]() mutable {
    call.respond(run(command, handle, call.window, call.args));
  });
  if (!started) {
    if (!command.handler.on_pool_failure.empty()) respond(std::string(command.handler.on_pool_failure));
    // Left without a kind: the Secrets and Devices screens word busy as their own queue being full.
    else respond(app::internal("failed to spawn thread"));
  }
  return true;
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& c : commands::table::entries) names.push_back(c.name);
  return names;
}

std::optional<std::string_view> command_runs(std::string_view name) {
  auto command = lookup(name);
  if (!command) return std::nullopt;
  return command_table::runs_word(command->entry.runs);
}
