/*
 * Serves the page's workspace commands: calls to a machine's endpoint, its event stream, machine
 * profiles, agent hooks and short titles. The functions in the command namespace do the profile
 * and hook work and build JSON text; the handlers in calls unpack the arguments, resolve endpoints
 * and mostly forward to them. Changes to profiles are followed by a call on the shared live::Mulvo
 * object, so it does not go on with old machine data. That step comes last, after the change has
 * succeeded.
 */
#include "desktop/commands/workspace.h"

#include "core/mulvo/hook_status.h"
#include "desktop/host/command_kit.h"
#include "desktop/live/answer.h"
#include "desktop/live/mulvo.h"
#include "desktop/live/resolve.h"
#include "core/jsonio.h"
#include "core/machine/identity.h"
#include "core/machine/profiles.h"
#include "core/machine/profiles_json.h"
#include "core/machine/reach.h"
#include "core/titles.h"

namespace commands::workspace::command {

namespace {

// Replies are JSON text, so a command without a result answers with the literal null and not with
// an empty string.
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
    // A label that cannot be read is not worth an error to the page, so any exception gives this
    // fixed text.
    return jsonio::string_literal("This Mac");
  }
}

app::Reply machines_list() {
  auto list = machine::profiles::list_with_status();
  if (!list) return std::unexpected(list.error());
  return jsonio::compact(machine::profiles::to_json(*list));
}

// An unreachable machine is a result here, not a failed command: the reply is null when it was
// reached, else an object with "kind" and "error". A caller must look at the reply to tell the two
// apart.
app::Reply machine_check(const std::string& target, const std::optional<std::string>& session) {
  // The view borrows the text of session, which lives until the call returns; an absent session
  // stays absent.
  auto reached = machine::reach::check(target, session ? std::optional<std::string_view>(*session) : std::nullopt);
  if (reached) return null_reply();
  return jsonio::compact(
      jsonio::Json{{"kind", std::string(machine::reach::to_string(reached.error().kind))}, {"error", reached.error().message}});
}

app::Reply machine_add(live::Mulvo& mulvo, const std::string& label, const std::string& target,
                       const std::optional<std::string>& session) {
  auto added = machine::profiles::add(label, target, session ? std::optional<std::string_view>(*session) : std::nullopt);
  if (!added) return std::unexpected(added.error());
  // Reached only after the profile was added, so a failed add leaves the catalog as it was.
  mulvo.invalidate_catalog();
  return null_reply();
}

app::Reply machine_rename(live::Mulvo& mulvo, const std::string& id, const std::string& label) {
  // Works in two steps: rename_args refuses bad input or builds the arguments, and only then does
  // run carry them out. machine_remove follows the same pattern.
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
  // Removal names the one machine to forget, where adding and renaming invalidate the catalog.
  mulvo.forget(id);
  return null_reply();
}

// Any exception while listing or converting gives an empty list, so the page cannot tell that from
// having no agents.
app::Reply agents_list() {
  try {
    return jsonio::compact(mulvo::hook_status::to_json(mulvo::hook_status::list()));
  } catch (...) {
    return std::string("[]");
  }
}

app::Reply agents_install(const std::string& id) {
  auto installed = mulvo::hook_status::install(id);
  if (!installed) return std::unexpected(installed.error());
  return null_reply();
}

}  // namespace commands::workspace::command

// ---- this area's commands: argument structs and handlers ----

namespace commands::workspace::calls {
namespace {

using command_kit::Ctx;
using command_kit::Reply;
using command_kit::Json;
using command_kit::Machine;
using command_kit::Id;
using command_kit::on;
using command_kit::null_reply;
using command_kit::json_reply;

// An absent machine is passed on as it is to the endpoint lookup; method and params go unchanged
// to the endpoint's call.
struct MulvoCall {
  Machine machine;
  std::string method;
  Json params;
};
Reply mulvo_call(Ctx& c, const MulvoCall& a) {
  auto endpoint = c.handle.mulvo.endpoint(a.machine);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto result = (*endpoint)->call(a.method, a.params);
  if (!result) return std::unexpected(result.error());
  return json_reply(*result);
}

struct MulvoClose {
  Machine machine;
  std::string kind, id, terminal_id;
};
// All three texts go to the endpoint as they came; which kinds and ids are valid is decided there.
Reply mulvo_close(Ctx& c, const MulvoClose& a) {
  auto endpoint = c.handle.mulvo.endpoint(a.machine);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto closed = (*endpoint)->close(a.kind, a.id, a.terminal_id);
  if (!closed) return std::unexpected(closed.error());
  return null_reply();
}

struct MulvoSubscribe {
  Machine machine;
  std::uint32_t on_event;
};
Reply mulvo_subscribe(Ctx& c, const MulvoSubscribe& a) {
  auto resolved = c.handle.mulvo.endpoint(a.machine);
  if (!resolved) return std::unexpected(resolved.error());
  auto endpoint = std::move(*resolved);
  auto& emitter = c.handle.emitter;
  // Runs on the event thread after this handler may have returned. Window and channel are
  // therefore captured by value, while the emitter is a reference and must outlive that thread.
  auto send = [&emitter, window = c.window, channel = a.on_event](std::string message) {
    return emitter.channel_send(window, channel, std::move(message));
  };
  try {
    // attach gets a thread of its own so the reply need not wait for it. The thread holds its own
    // copy of the endpoint handle, as the local one ends with this handler.
    std::thread([endpoint, send = std::move(send)] { endpoint->attach(send); }).detach();
  } catch (const std::system_error&) {
    return app::fail("The machine's events cannot be followed: no thread could be started; try again", "busy");
  }
  // Says only that the thread was started. A failure inside attach does not reach this reply, and
  // events may be sent before it arrives.
  return null_reply();
}

struct TitlesShorten {
  std::vector<std::string> titles;
};
// Best effort: any failure of the work is an empty object.
Reply titles_shorten(Ctx&, const TitlesShorten& a) {
  try {
    Json out = Json::object();
    // The object is keyed by the full title, so a title given twice ends up as one entry.
    for (auto& [title, short_form] : titles::shorten(a.titles)) out[title] = short_form;
    return json_reply(out);
  } catch (const std::exception&) {
    return std::string("{}");
  }
}

Reply machine_forget(Ctx& c, const Id& a) {
  // Checked before the id reaches the live object; the error quotes it as a JSON string, so odd
  // characters show up escaped.
  if (!live::valid_machine_id(a.id))
    return app::fail("invalid machine id " + jsonio::string_literal(a.id), "invalid_input");
  // Drops the machine from the live object only. No profile command runs here, in contrast to
  // machine_remove.
  c.handle.mulvo.forget(a.id);
  return null_reply();
}

struct PaneAnswer {
  Machine machine;
  std::string pane_id;
  bool allow;
  std::string expect;
};
Reply pane_answer(Ctx& c, const PaneAnswer& a) {
  auto endpoint = c.handle.mulvo.endpoint(a.machine);
  if (!endpoint) return std::unexpected(endpoint.error());
  // The first star unwraps the lookup result and the second the endpoint handle. The command::
  // qualifier picks the function above over this handler of the same name, as in the forwarders
  // below.
  return command::pane_answer(**endpoint, a.pane_id, a.allow, a.expect);
}

Reply local_label(Ctx&) { return command::local_label(); }
Reply machines_list(Ctx&) { return command::machines_list(); }
struct MachineCheck {
  std::string target;
  std::optional<std::string> session;
};
Reply machine_check(Ctx&, const MachineCheck& a) { return command::machine_check(a.target, a.session); }
struct MachineAdd {
  std::string label, target;
  std::optional<std::string> session;
};
// Passes the live object along because adding, renaming and removing must update it; the check and
// the listings do without it.
Reply machine_add(Ctx& c, const MachineAdd& a) {
  return command::machine_add(c.handle.mulvo, a.label, a.target, a.session);
}
struct MachineRename {
  std::string id, label;
};
Reply machine_rename(Ctx& c, const MachineRename& a) { return command::machine_rename(c.handle.mulvo, a.id, a.label); }
Reply machine_remove(Ctx& c, const Id& a) { return command::machine_remove(c.handle.mulvo, a.id); }
Reply agents_list(Ctx&) { return command::agents_list(); }
Reply agents_install(Ctx&, const Id& a) { return command::agents_install(a.id); }

// Each command's handler, in the order of the area's table entries.
constexpr command_table::Handler handlers[] = {
    on<"mulvo_call", mulvo_call>(),
    on<"mulvo_close", mulvo_close>(),
    on<"mulvo_subscribe", mulvo_subscribe>(),
    on<"pane_answer", pane_answer>(),
    on<"titles_shorten", titles_shorten>(),
    on<"machine_forget", machine_forget>(),
    on<"local_label", local_label>("\"This Mac\""),
    on<"agents_list", agents_list>("[]"),
    on<"agents_install", agents_install>(),
    on<"machines_list", machines_list>(),
    on<"machine_check", machine_check>(),
    on<"machine_add", machine_add>(),
    on<"machine_remove", machine_remove>(),
    on<"machine_rename", machine_rename>(),
};
// Table and list must change together and in the same order, or the build stops here. The texts
// given for local_label and agents_list match what those functions return after an exception, so a
// changed fallback belongs in both places.
static_assert(command_table::pairs(handlers, Commands::table),
              "each table entry of this area needs exactly one handler here, at the same place");

}  // namespace
}  // namespace commands::workspace::calls

// Defined outside the unnamed namespace so that other units can link to it, while the list itself
// stays private to this one.
std::span<const command_table::Handler> commands::workspace::Commands::handlers() { return calls::handlers; }
