/*
 * Turns requests about panes, machines and agents into replies that hold JSON text, leaving the
 * work itself to the live, machine and agents code. A step that returns an error ends its command
 * with that error, so `mulvo` is told of a changed machine only once the change has succeeded. Two
 * commands catch exceptions instead and answer with a fallback value.
 */
#include "desktop/workspace.h"

#include "agents.h"
#include "jsonio.h"
#include "desktop/live/answer.h"
#include "machine/identity.h"
#include "machine/profiles.h"
#include "machine/profiles_json.h"
#include "machine/reach.h"

namespace workspace::command {

namespace {

// A reply is JSON text, so success without a value is the four characters null, not an empty
// string.
app::Reply null_reply() { return std::string("null"); }

}  // namespace

app::Reply pane_answer(live::Endpoint& endpoint, const std::string& pane_id, bool allow, const std::string& expect) {
  auto client = endpoint.client();
  if (!client) return std::unexpected(client.error());
  auto answered = live::answer::pane_answer(*client, pane_id, allow, expect);
  if (!answered) return std::unexpected(answered.error());
  return null_reply();
}

app::Reply local_label() {
  try {
    return jsonio::string_literal(machine::local_label());
  } catch (...) {
    return jsonio::string_literal("This Mac");
  }
}

app::Reply machines_list() {
  auto list = machine::profiles::list_with_status();
  if (!list) return std::unexpected(list.error());
  return jsonio::compact(machine::profiles::to_json(*list));
}

app::Reply machine_check(const std::string& target, const std::optional<std::string>& session) {
  // An absent session stays none, while an empty one is passed on as a present, empty view.
  auto reached = machine::reach::check(target, session ? std::optional<std::string_view>(*session) : std::nullopt);
  if (reached) return null_reply();
  // A failed check is a result here, not an error: the caller gets `kind` and `error` in an
  // object, and null means reached.
  return jsonio::compact(
      jsonio::Json{{"kind", std::string(machine::reach::to_string(reached.error().kind))}, {"error", reached.error().message}});
}

app::Reply machine_add(live::Mulvo& mulvo, const std::string& label, const std::string& target,
                       const std::optional<std::string>& session) {
  auto added = machine::profiles::add(label, target, session ? std::optional<std::string_view>(*session) : std::nullopt);
  if (!added) return std::unexpected(added.error());
  mulvo.invalidate_catalog();
  return null_reply();
}

app::Reply machine_rename(live::Mulvo& mulvo, const std::string& id, const std::string& label) {
  // Arguments that cannot be built return here, before anything runs.
  auto args = machine::profiles::rename_args(id, label);
  if (!args) return std::unexpected(args.error());
  if (auto ran = machine::profiles::run(*args); !ran) return std::unexpected(ran.error());
  mulvo.invalidate_catalog();
  return null_reply();
}

app::Reply machine_remove(live::Mulvo& mulvo, const std::string& id) {
  auto args = machine::profiles::remove_args(id);
  if (!args) return std::unexpected(args.error());
  if (auto ran = machine::profiles::run(*args); !ran) return std::unexpected(ran.error());
  mulvo.forget(id);
  return null_reply();
}

app::Reply agents_list() {
  try {
    return jsonio::compact(agents::to_json(agents::list()));
  } catch (...) {
    // Callers see an exception as an empty list, the same as no agents.
    return std::string("[]");
  }
}

app::Reply agents_install(const std::string& id) {
  auto installed = agents::install(id);
  if (!installed) return std::unexpected(installed.error());
  return null_reply();
}

}  // namespace workspace::command
