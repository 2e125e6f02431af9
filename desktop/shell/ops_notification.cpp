// The notification operations pages may call, over the desktop's notification server: showing
// notifications now or at a time, the ones showing and the ones waiting, channels (which give
// notifications their sound and urgency), action types (the buttons a notification offers) and
// listeners that hear a click or a button ("actionPerformed") and each notification shown
// ("notification"). The server has no permission of its own to grant: permission is granted
// whenever a server answers.
#include <cstdio>
#include <random>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

#include "desktop/host/decode.h"
#include "desktop/shell/gtk_impl.h"

namespace shell {

using jsonio::Json;

// Turns page calls into libnotify notifications and keeps their state in the NoticeCenter that
// start_notice_center makes. A request goes through submit: checked settles its id and field
// types, then it is either shown at once by show_now or kept in pending with a GLib timer whose
// callback, fire, ends in show_now too. A shown notification sits in active until it is closed,
// refused by the server or withdrawn, and clicks on it come back through on_action as plugin
// events. Timers still pending are removed when the center is destroyed, since their callback
// reaches for it.
NoticeCenter::~NoticeCenter() {
  for (auto& [id, p] : pending)
    if (p.source != 0) g_source_remove(p.source);
}

// Must run before the operations that use the tables, since they dereference center without
// testing it. A second call would replace the center and drop its tables and timers.
void Gtk::Impl::start_notice_center() { center = std::make_unique<NoticeCenter>(); }

namespace {

// How long a permission check waits for the server's first answer.
constexpr int kPermissionWaitMs = 2000;

// A missing key, a null and a value of another type all give the fallback. An empty string is
// still a string and beats the fallback, which matters where show_now nests these calls.
std::string text_or(const Json& data, const char* key, std::string fallback = {}) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A switch of the options: set only when it holds true.
bool flag_of(const Json& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

// The refusal of a switch that holds neither a boolean nor null.
std::optional<std::string> not_a_flag(const Json& data, const char* key) {
  auto it = data.find(key);
  // Null passes as if the key were missing. A value such as "yes" is refused here, where flag_of
  // would read it as false without a word.
  if (it == data.end() || it->is_null() || it->is_boolean()) return std::nullopt;
  return "invalid `" + std::string(key) + "`: " + decode::invalid_type(*it, "a boolean");
}

// What a notification's options must hold to be shown: an integer id (one is drawn when there is
// none) and texts where texts belong.
std::expected<Json, std::string> checked(Json data) {
  if (!data.is_object()) return std::unexpected(decode::invalid_type(data, "struct NotificationData"));
  // Null counts as absent, and text_or later turns it into its fallback. inboxLines and schedule
  // are not in these lists; show_now and timing look at their types themselves.
  for (const char* key : {"title", "body", "largeBody", "summary", "channelId", "actionTypeId", "group", "sound", "icon"}) {
    auto it = data.find(key);
    if (it != data.end() && !it->is_null() && !it->is_string())
      return std::unexpected("invalid `" + std::string(key) + "`: " + decode::invalid_type(*it, "a string"));
  }
  for (const char* key : {"silent", "ongoing", "groupSummary"})
    if (auto refused = not_a_flag(data, key)) return std::unexpected(*refused);
  auto id = data.find("id");
  if (id == data.end() || id->is_null()) {
    // One generator, seeded at the first draw, serves the later ones. The mask clears the top bit,
    // so a drawn id lies between 0 and 2147483647, while a page's own id may be negative.
    static std::mt19937 draw{std::random_device{}()};
    data["id"] = static_cast<std::int32_t>(draw() & 0x7fffffff);
  } else if (!id->is_number_integer() || id->get<std::int64_t>() < INT32_MIN || id->get<std::int64_t>() > INT32_MAX) {
    return std::unexpected("invalid `id`: " + decode::invalid_type(*id, "a 32-bit integer"));
  }
  return data;
}

// Needs data that has been through checked, which makes sure of an integer id: reading a missing
// key of a const Json with [] is undefined.
std::int32_t id_of(const Json& data) { return data["id"].get<std::int32_t>(); }

// Milliseconds until a schedule fires first, and its period when it repeats. Supported: at a
// time ({"at": {"date": …}} or {"kind": "At", "data": {…}}) and every second, minute, hour,
// day, week or two weeks.
struct Timing {
  // Not negative: a date already past gives 0.
  gint64 first_ms = 0;
  // 0 when the schedule fires once; submit takes a value above 0 as repeating.
  gint64 period_ms = 0;
};
// Brings both spellings to a kind and its data, then reads the data by kind. For example {"every":
// {"interval": "Hour", "count": 2}} becomes the kind "Every" and gives 7200000 for both the first
// wait and the period. Input in neither form leaves the kind empty and reaches the refusal at the
// end.
std::expected<Timing, std::string> timing(const Json& schedule) {
  std::string kind;
  Json data;
  // The tagged form is tested first because {"kind": "At"} is also an object with one key, and the
  // branch below would read it as a kind named "Kind".
  if (schedule.is_object() && schedule.contains("kind") && schedule["kind"].is_string()) {
    kind = schedule["kind"].get<std::string>();
    data = schedule.value("data", Json::object());
  } else if (schedule.is_object() && schedule.size() == 1) {
    kind = schedule.begin().key();
    data = schedule.begin().value();
    // Raises the first letter only, so that "at" and "every" match the names compared below.
    // Interval names get no such treatment: "Hour" is found, "hour" is refused.
    if (!kind.empty()) kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
  }
  if (kind == "At") {
    const std::string date = text_or(data, "date");
    g_autoptr(GTimeZone) utc = g_time_zone_new_utc();
    // A date without an offset of its own is read as UTC. A missing date does not parse either and
    // gets the same refusal.
    g_autoptr(GDateTime) when = g_date_time_new_from_iso8601(date.c_str(), utc);
    if (when == nullptr) return std::unexpected("invalid `schedule`: not a date: " + jsonio::string_literal(date));
    // Without this test flag_of would read a malformed switch as false, and the date would be
    // scheduled as if it did not repeat.
    if (auto refused = not_a_flag(data, "repeating")) return std::unexpected(*refused);
    if (flag_of(data, "repeating")) return std::unexpected(std::string("unsupported schedule: a repeating date"));
    // Both times are brought to milliseconds since 1970 before the subtraction, so a date 1.5
    // seconds ahead gives 1500. A past date comes out negative and is raised to 0 below, which
    // fires at a coming turn of the main loop.
    const gint64 ms = (g_date_time_to_unix(when) * 1000 + g_date_time_get_microsecond(when) / 1000) -
                      g_get_real_time() / 1000;
    return Timing{std::max<gint64>(ms, 0), 0};
  }
  if (kind == "Every") {
    static const std::map<std::string, gint64> periods = {{"Second", 1000},       {"Minute", 60'000},
                                                          {"Hour", 3'600'000},    {"Day", 86'400'000},
                                                          {"Week", 604'800'000},  {"TwoWeeks", 1'209'600'000}};
    auto it = periods.find(text_or(data, "interval"));
    if (it == periods.end()) return std::unexpected("unsupported schedule: every " + text_or(data, "interval", "?"));
    // A missing, negative or fractional count reads as 1, and a count of 0 is raised to 1 below,
    // so the period cannot be 0 and be taken for a single firing.
    const gint64 count = data.contains("count") && data["count"].is_number_unsigned() ? data["count"].get<gint64>() : 1;
    // The first wait is one whole period, so nothing shows at the moment of scheduling.
    return Timing{it->second * std::max<gint64>(count, 1), it->second * std::max<gint64>(count, 1)};
  }
  return std::unexpected("unsupported schedule" + (kind.empty() ? std::string() : ": " + kind));
}

// Runs for a click on the notification and for each of its buttons, as show_now registers it for
// both. The id that show_now stored on the object leads back to the options the page sent.
void on_action(NotifyNotification* note, char* action, gpointer data) {
  auto* impl = static_cast<Gtk::Impl*>(data);
  const auto id = static_cast<std::int32_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(note), "tamberly-note-id")));
  auto it = impl->center->active.find(id);
  // Copied, so the record does not depend on the table entry while the window is brought forward
  // and the event is sent. If the entry has already gone, listeners still get the id.
  const Json record = it != impl->center->active.end() ? it->second.data : Json{{"id", id}};
  const std::string name = action ? action : "";
  // A click on the notice itself is the "tap" that brings the application forward.
  if (name == "default") (void)impl->self->show_main();
  impl->send_plugin_event("notification", "actionPerformed",
                          jsonio::compact(Json{{"actionId", name == "default" ? "tap" : name}, {"notification", record}}));
}

void on_closed(NotifyNotification* note, gpointer data) {
  auto* impl = static_cast<Gtk::Impl*>(data);
  const auto id = static_cast<std::int32_t>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(note), "tamberly-note-id")));
  auto it = impl->center->active.find(id);
  // The id alone is not enough: a newer notification may have taken the same id, and the closing
  // of the older one must not remove it from the table.
  if (it != impl->center->active.end() && it->second.note.get() == note) impl->center->active.erase(it);
}

// Builds the notification, enters it in active and hands it to the worker. The refusals all come
// before the entry is made, so a refused call leaves no trace and the note is released on return.
// Success means handed over, not yet accepted by the server.
std::expected<void, std::string> show_now(Gtk::Impl& impl, const Json& data) {
  if (!impl.notify_ready) return std::unexpected(std::string("notifications unavailable"));
  NoticeCenter& center = *impl.center;
  const std::int32_t id = id_of(data);
  // A largeBody replaces the body rather than adding to it. Inbox lines then follow, each on its
  // own line: body "3 new" with lines "a" and "b" gives "3 new", "a" and "b" on three lines.
  // Entries that are not strings are skipped.
  std::string body = text_or(data, "largeBody", text_or(data, "body"));
  if (auto lines = data.find("inboxLines"); lines != data.end() && lines->is_array())
    for (const auto& line : *lines)
      if (line.is_string()) body += (body.empty() ? "" : "\n") + line.get<std::string>();
  const std::string icon = text_or(data, "icon");
  GObjectPtr<NotifyNotification> note(notify_notification_new(text_or(data, "title", "Quillmore").c_str(),
                                                              body.c_str(), icon.empty() ? nullptr : icon.c_str()));
  Json channel;
  if (auto channel_id = text_or(data, "channelId"); !channel_id.empty()) {
    auto it = center.channels.find(channel_id);
    if (it == center.channels.end()) return std::unexpected("no notification channel " + channel_id);
    channel = it->second;
  }
  // The notification's own sound wins over its channel's. Without a channel the Json is null, in
  // which text_or finds nothing.
  std::string sound = text_or(data, "sound", text_or(channel, "sound"));
  // Silence is tested first, so it also overrides a sound named by the notification or its
  // channel.
  if (flag_of(data, "silent")) {
    notify_notification_set_hint(note.get(), "suppress-sound", g_variant_new_boolean(TRUE));
  } else if (!sound.empty()) {
    notify_notification_set_hint_string(note.get(), "sound-name", sound.c_str());
  }
  if (channel.is_object() && channel.contains("importance") && channel["importance"].is_number_integer()) {
    // Importance 1 or less is low, 2 and 3 are normal, 4 or more is critical. Without an integer
    // importance the urgency is left unset.
    const auto importance = channel["importance"].get<int>();
    notify_notification_set_urgency(note.get(), importance <= 1   ? NOTIFY_URGENCY_LOW
                                                : importance >= 4 ? NOTIFY_URGENCY_CRITICAL
                                                                  : NOTIFY_URGENCY_NORMAL);
  }
  if (auto group = text_or(data, "group"); !group.empty())
    notify_notification_set_hint_string(note.get(), "x-tamberly-thread", group.c_str());
  if (flag_of(data, "ongoing")) {
    // The resident hint asks the server to keep the notification after one of its actions is used;
    // the timeout below keeps it from expiring by itself.
    notify_notification_set_hint(note.get(), "resident", g_variant_new_boolean(TRUE));
    notify_notification_set_timeout(note.get(), NOTIFY_EXPIRES_NEVER);
  }
  // Must be set before the notification goes out, since on_action and on_closed know it only by
  // this id.
  g_object_set_data(G_OBJECT(note.get()), "tamberly-note-id", GINT_TO_POINTER(id));
  // "default" is the action a server invokes for a click on the notification itself; on_action
  // reports it as "tap". The Impl is passed without a free function, so it is borrowed and must
  // outlive the note.
  notify_notification_add_action(note.get(), "default", "Open", on_action, &impl, nullptr);
  if (auto type = text_or(data, "actionTypeId"); !type.empty()) {
    auto it = center.action_types.find(type);
    if (it == center.action_types.end()) return std::unexpected("no notification action type " + type);
    for (const auto& action : it->second.value("actions", Json::array()))
      notify_notification_add_action(note.get(), text_or(action, "id").c_str(), text_or(action, "title").c_str(),
                                     on_action, &impl, nullptr);
  }
  g_signal_connect(note.get(), "closed", G_CALLBACK(on_closed), &impl);
  // The server answers on the worker. The notification counts as showing, and its listeners hear
  // it, as it goes out; one the server refuses leaves the table again.
  NotifyNotification* raw = note.get();
  // The entry takes over the reference and replaces an earlier one with the same id. The raw
  // pointer was taken beforehand because note is empty after the move.
  center.active[id] = NoticeCenter::Shown{std::move(note), data};
  impl.send_plugin_event("notification", "notification", jsonio::compact(data));
  // The callback holds a reference of its own, so the address it compares cannot be reused by
  // another notification. The comparison spares a newer notification that took the id before the
  // answer came.
  impl.show_notice(raw, [&impl, id, kept = note_ref(raw)](bool shown, const std::string& error) {
    if (shown) return;
    std::fprintf(stderr, "tamberly: notification %d not shown: %s\n", static_cast<int>(id), error.c_str());
    auto it = impl.center->active.find(id);
    if (it != impl.center->active.end() && it->second.note.get() == kept.get()) impl.center->active.erase(it);
  });
  return {};
}

// Holds the id, not a pointer to the entry, so the callback looks the entry up afresh and notices
// when it is gone.
struct Fire {
  Gtk::Impl* impl;
  std::int32_t id;
};

// Shows a pending notification when its timer fires. A refusal by show_now is dropped, as the
// page's call returned long ago: a repeating entry stays and tries again after the next period, a
// single one leaves the table either way.
gboolean fire(gpointer data) {
  auto* f = static_cast<Fire*>(data);
  NoticeCenter& center = *f->impl->center;
  auto it = center.pending.find(f->id);
  if (it == center.pending.end()) return G_SOURCE_REMOVE;
  (void)show_now(*f->impl, it->second.data);
  if (it->second.repeats) return G_SOURCE_CONTINUE;
  it->second.source = 0;  // this source ends as it returns
  center.pending.erase(it);
  return G_SOURCE_REMOVE;
}

// Shows the notification now, or keeps it until its schedule fires.
std::expected<std::int32_t, std::string> submit(Gtk::Impl& impl, Json raw) {
  auto data = checked(std::move(raw));
  if (!data) return std::unexpected(data.error());
  const std::int32_t id = id_of(*data);
  auto schedule = data->find("schedule");
  // Shown within this call, a notification naming an unknown channel or action type is refused to
  // the page. A scheduled one has both looked up only when it fires, so they may be registered in
  // the meantime.
  if (schedule == data->end() || schedule->is_null()) {
    if (auto shown = show_now(impl, *data); !shown) return std::unexpected(shown.error());
    return id;
  }
  auto when = timing(*schedule);
  if (!when) return std::unexpected(when.error());
  NoticeCenter& center = *impl.center;
  // A new schedule for an id replaces the old one. If the old timer were left running it would
  // find the new entry under the same id and show it at the wrong time.
  if (auto old = center.pending.find(id); old != center.pending.end() && old->second.source != 0)
    g_source_remove(old->second.source);
  auto& slot = center.pending[id];
  slot.data = *data;
  slot.repeats = when->period_ms > 0;
  const auto ms = static_cast<guint>(std::min<gint64>(slot.repeats ? when->period_ms : when->first_ms, G_MAXUINT));
  // The source owns the Fire: the function given last deletes it when the source goes, whether
  // fire ended it or g_source_remove did.
  slot.source = g_timeout_add_full(G_PRIORITY_DEFAULT, ms, fire, new Fire{&impl, id},
                                   +[](gpointer p) { delete static_cast<Fire*>(p); });
  return id;
}

// The ids in `notifications`: integers, or objects with an integer "id"; none when absent.
std::optional<std::vector<std::int32_t>> ids_arg(OpCall& c) {
  // Absent and empty differ: without the argument take removes the whole table, with an empty list
  // it removes nothing.
  if (!c.args.has("notifications")) return std::nullopt;
  const Json& v = c.args.json("notifications");
  if (!v.is_array()) c.args.fail("notifications", decode::invalid_type(v, "a sequence"));
  std::vector<std::int32_t> out;
  for (const auto& e : v) {
    const Json& id = e.is_object() ? e.value("id", Json()) : e;
    if (!id.is_number_integer()) c.args.fail("notifications", decode::invalid_type(id, "a notification id"));
    out.push_back(id.get<std::int32_t>());
  }
  return out;
}

// Takes the entries with these ids (all of them for none) out of `table`.
template <class T>
std::vector<T> take(std::map<std::int32_t, T>& table, const std::optional<std::vector<std::int32_t>>& ids) {
  std::vector<T> out;
  for (auto it = table.begin(); it != table.end();) {
    if (ids && std::find(ids->begin(), ids->end(), it->first) == ids->end()) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->second));
    // erase returns the next entry, which keeps the loop valid. The caller gets the removed
    // entries so that it can stop their timers or close their notes.
    it = table.erase(it);
  }
  return out;
}

// Whether a server answered the worker's question of its capabilities, asked once as the shell
// starts; a server that has not answered yet is waited for a short while.
bool granted(Gtk::Impl& impl) {
  if (!impl.notify_ready || !impl.notice_worker) return false;
  // No answer within the wait counts as not granted, just like a negative one.
  return impl.notice_worker->answered_within(kPermissionWaitMs).value_or(false);
}

// Serves both permission_state and request_permission, so a request changes nothing and prompts
// nobody.
app::Reply state(Gtk::Impl& impl) { return json_reply(Json(granted(impl) ? "granted" : "denied")); }

// Replies with the id, which is how a page learns one that checked drew for it. "show" uses it
// directly, "notify" wraps it.
app::Reply notify_op(OpCall& c) {
  // The options alone, or under "options".
  Json data = c.args.has("options") ? c.args.json("options") : c.args.value();
  auto id = submit(c.impl, std::move(data));
  if (!id) return fail(id.error());
  return json_reply(Json(*id));
}

// Withdraws the notifications showing with these ids (all of them for none), on the worker.
app::Reply remove_active(OpCall& c) {
  // The entries leave the table before any note is closed, so a later on_closed finds nothing to
  // erase. The vector from take holds a reference to each note during the call.
  for (auto& shown : take(c.impl.center->active, ids_arg(c))) c.impl.close_notice(shown.note.get());
  return null_reply();
}

const std::vector<OpEntry> kNotificationOps = {
    {"notify",
     [](OpCall& c) -> app::Reply {
       auto reply = notify_op(c);
       // Same work as "show", but the id is swapped for null; a refusal passes through unchanged.
       return reply ? null_reply() : reply;
     }},
    {"show", notify_op},
    {"batch",
     [](OpCall& c) -> app::Reply {
       const Json& list = c.args.json("notifications");
       if (!list.is_array()) c.args.fail("notifications", decode::invalid_type(list, "a sequence"));
       // Holds the ids in the order of the request. The first refusal ends the loop and is the
       // reply in place of the ids.
       Json ids = Json::array();
       for (const auto& n : list) {
         auto id = submit(c.impl, n);
         if (!id) return fail(id.error());
         ids.push_back(*id);
       }
       return json_reply(ids);
     }},
    {"cancel",
     [](OpCall& c) -> app::Reply {
       // Removing the source also frees its Fire. Ids that are not pending are passed over without
       // an error.
       for (auto& p : take(c.impl.center->pending, ids_arg(c)))
         if (p.source != 0) g_source_remove(p.source);
       return null_reply();
     }},
    {"get_pending",
     [](OpCall& c) -> app::Reply {
       // Comes out in ascending order of id, as the map is sorted. Fields the page left out are
       // reported as null.
       Json out = Json::array();
       for (const auto& [id, p] : c.impl.center->pending)
         out.push_back(Json{{"id", id},
                            {"title", p.data.value("title", Json())},
                            {"body", p.data.value("body", Json())},
                            {"schedule", p.data.value("schedule", Json())}});
       return json_reply(out);
     }},
    {"get_active",
     [](OpCall& c) -> app::Reply {
       // Built from the options as the page sent them, so the sound here is the notification's
       // own, not one taken from its channel. Texts left out are null, extra and attachments are
       // empty.
       Json out = Json::array();
       for (const auto& [id, s] : c.impl.center->active)
         out.push_back(Json{{"id", id},
                            {"title", s.data.value("title", Json())},
                            {"body", s.data.value("body", Json())},
                            {"group", s.data.value("group", Json())},
                            {"groupSummary", flag_of(s.data, "groupSummary")},
                            {"data", Json::object()},
                            {"extra", s.data.value("extra", Json::object())},
                            {"attachments", s.data.value("attachments", Json::array())},
                            {"actionTypeId", s.data.value("actionTypeId", Json())},
                            {"sound", s.data.value("sound", Json())}});
       return json_reply(out);
     }},
    {"remove_active", remove_active},
    {"create_channel",
     [](OpCall& c) -> app::Reply {
       Json channel = c.args.value();
       const std::string id = c.args.text("id");
       (void)c.args.text("name");
       // The channel is kept whole, including fields not read here, and replaces one with the same
       // id. show_now reads it at each showing, so a change affects later notifications, also
       // those already scheduled.
       c.impl.center->channels[id] = std::move(channel);
       return null_reply();
     }},
    {"delete_channel",
     [](OpCall& c) -> app::Reply {
       // Deleting an unknown channel is no error. Notifications that name a deleted channel are
       // refused from then on.
       c.impl.center->channels.erase(c.args.text("id"));
       return null_reply();
     }},
    {"list_channels",
     [](OpCall& c) -> app::Reply {
       Json out = Json::array();
       for (const auto& [id, channel] : c.impl.center->channels) out.push_back(channel);
       return json_reply(out);
     }},
    {"register_action_types",
     [](OpCall& c) -> app::Reply {
       const Json& types = c.args.json("types");
       if (!types.is_array()) c.args.fail("types", decode::invalid_type(types, "a sequence"));
       // Types are gathered here first, so that one malformed entry registers none of the list.
       // show_now relies on these checks when it reads each action's id and title.
       std::map<std::string, Json> parsed;
       for (const auto& t : types) {
         if (!t.is_object() || !t.contains("id") || !t["id"].is_string() || !t.contains("actions") || !t["actions"].is_array())
           c.args.fail("types", "an action type needs an `id` and a list of `actions`");
         for (const auto& a : t["actions"])
           if (!a.is_object() || !a.contains("id") || !a["id"].is_string() || !a.contains("title") || !a["title"].is_string())
             c.args.fail("types", "an action needs an `id` and a `title`");
         // If an id occurs twice in the list, the later type wins.
         parsed[t["id"].get<std::string>()] = t;
       }
       // Adds to the types already registered: the same id is replaced, others stay.
       for (auto& [id, t] : parsed) c.impl.center->action_types[id] = std::move(t);
       return null_reply();
     }},
    {"is_permission_granted", [](OpCall& c) -> app::Reply { return std::string(granted(c.impl) ? "true" : "false"); }},
    {"permission_state", [](OpCall& c) -> app::Reply { return state(c.impl); }},
    {"request_permission", [](OpCall& c) -> app::Reply { return state(c.impl); }},
    {"check_permissions",
     [](OpCall& c) -> app::Reply {
       return json_reply(Json{{"display", granted(c.impl) ? "granted" : "denied"}});
     }},
    {"register_listener", [](OpCall& c) -> app::Reply { return plugin_register_listener(c, "notification"); }},
    {"remove_listener", [](OpCall& c) -> app::Reply { return plugin_remove_listener(c, "notification"); }},
};

}  // namespace

const std::vector<OpEntry>& notification_ops() { return kNotificationOps; }

}  // namespace shell
