// The event operations pages may call: listening through a channel, and sending events to every
// target, to the application or to the windows of one label. An event a page sends reaches the
// pages' listeners (both those of `tamberly.listen` and those registered here) and, sent to the
// application, the application's own listeners.
#include "desktop/shell/gtk_impl.h"

namespace shell {
namespace {

using jsonio::Json;

std::string event_name(OpCall& c) {
  std::string name = c.args.text("event");
  if (!events::valid_name(name))
    c.args.fail("event", "event names may only hold letters, digits, `-`, `/`, `:` and `_`");
  return name;
}

// A target: {"kind": …, "label": …}, or a label alone (any target with that label).
events::Target target_from(OpCall& c) {
  const Json& v = c.args.json("target");
  if (v.is_string()) return {events::Target::Kind::any_label, v.get<std::string>()};
  if (!v.is_object() || !v.contains("kind") || !v["kind"].is_string()) c.args.fail("target", "expected an event target");
  auto kind = events::kind_from(v["kind"].get<std::string>());
  if (!kind) c.args.fail("target", "unknown variant `" + v["kind"].get<std::string>() + "`");
  events::Target t{*kind, {}};
  if (*kind != events::Target::Kind::any && *kind != events::Target::Kind::app) {
    if (!v.contains("label") || !v["label"].is_string()) c.args.fail("target", "missing field `label`");
    t.label = v["label"].get<std::string>();
  }
  return t;
}

std::string payload(OpCall& c) { return jsonio::compact(c.args.json("payload")); }

const std::vector<OpEntry> kEventOps = {
    {"listen", [](OpCall& c) -> app::Reply {
       const std::string event = event_name(c);
       events::Target filter = c.args.has("target") ? target_from(c) : events::Target{};
       const auto id = c.impl.listeners.add(event, std::move(filter), c.caller.label, c.args.channel("handler"));
       return json_reply(Json(id));
     }},
    {"unlisten", [](OpCall& c) -> app::Reply {
       const std::string event = event_name(c);
       c.impl.listeners.remove(event, c.args.u32("eventId"));
       return null_reply();
     }},
    {"emit", [](OpCall& c) -> app::Reply {
       c.impl.emit_event(event_name(c), payload(c), std::nullopt);
       return null_reply();
     }},
    {"emit_to", [](OpCall& c) -> app::Reply {
       const std::string event = event_name(c);
       c.impl.emit_event(event, payload(c), target_from(c));
       return null_reply();
     }},
};

}  // namespace

const std::vector<OpEntry>& event_ops() { return kEventOps; }

}  // namespace shell
