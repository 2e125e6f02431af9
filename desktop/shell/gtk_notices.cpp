// Desktop notices through the notification server (libnotify): the front end's notices with their
// actions and routes, their withdrawal, and plain notices.
#include "desktop/commands/sound.h"
#include "desktop/commands/notice.h"
#include "desktop/shell/gtk_impl.h"
#include "desktop/shell/notices.h"

namespace shell {
namespace {

void on_action(NotifyNotification* note, char* action, gpointer data) {
  auto* self = static_cast<Gtk*>(data);
  auto mapped = notice::action_for(action ? action : "");
  if (!mapped) return;
  const char* route_text = static_cast<const char*>(g_object_get_data(G_OBJECT(note), "tamberly-route"));
  if (route_text == nullptr) return;
  auto route = commands::notice::parse_route(route_text);
  if (!route) return;
  if (notice::shows_main(*mapped)) (void)self->show_main();
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(note), "tamberly-id"));
  self->emit("notice-action", commands::notice::action_json(id ? id : "", *mapped, *route),
             app::Target::window("main"));
}

// A closed notice leaves the table, unless a newer notice of the same id took its place.
void on_closed(NotifyNotification* note, gpointer data) {
  auto* impl = static_cast<Gtk::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(note), "tamberly-id"));
  auto it = impl->notices.find(id ? id : "");
  if (it != impl->notices.end() && it->second.get() == note) impl->notices.erase(it);
}

// Whether the notification server names `capability` among its capabilities.
bool server_has(const char* capability) {
  bool found = false;
  GList* caps = notify_get_server_caps();
  for (GList* c = caps; c != nullptr; c = c->next)
    if (g_strcmp0(static_cast<const char*>(c->data), capability) == 0) found = true;
  g_list_free_full(caps, g_free);
  return found;
}

bool server_plays_sounds() { return server_has("sound"); }

std::string body_of(const std::string& text) { return notice::body_for_server(text, server_has("body-markup")); }

// The notice plays the chosen sound: a server that plays sounds is asked for it by its theme
// name; with any other server the sound player plays it as the notice goes out.
void set_sound(NotifyNotification* note, const std::string& name) {
  if (name.empty()) return;
  if (server_plays_sounds())
    notify_notification_set_hint_string(note, "sound-name", commands::sound::theme_name(name).c_str());
  else
    (void)commands::sound::play(name);
}

}  // namespace

void Gtk::post(const commands::notice::Notice& n) {
  if (!impl_->notify_ready) return;
  GObjectPtr<NotifyNotification> note(
      notify_notification_new(n.title.c_str(), body_of(commands::notice::plain_text(n)).c_str(), nullptr));
  if (n.sound) set_sound(note.get(), *n.sound);
  notify_notification_set_hint_string(note.get(), "x-tamberly-thread", n.thread.c_str());
  g_object_set_data_full(G_OBJECT(note.get()), "tamberly-id", g_strdup(n.id.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(note.get()), "tamberly-route",
                         g_strdup(commands::notice::route_json(n.route).c_str()), g_free);
  notify_notification_add_action(note.get(), "default", "Open", on_action, this, nullptr);
  for (const auto& [id, title] : notice::actions(n.kind))
    notify_notification_add_action(note.get(), id.c_str(), title.c_str(), on_action, this, nullptr);
  g_signal_connect(note.get(), "closed", G_CALLBACK(on_closed), impl_.get());
  if (!notify_notification_show(note.get(), nullptr)) return;  // delivery is never reported
  impl_->notices[n.id] = std::move(note);
}

void Gtk::remove(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto it = impl_->notices.find(id);
    if (it == impl_->notices.end()) continue;
    GObjectPtr<NotifyNotification> note = std::move(it->second);
    impl_->notices.erase(it);
    notify_notification_close(note.get(), nullptr);
  }
}

std::expected<void, std::string> Gtk::show_plain(const std::string& title, const std::string& text,
                                                 const std::optional<std::string>& sound) {
  if (!impl_->notify_ready) return std::unexpected("notifications unavailable");
  GObjectPtr<NotifyNotification> note(notify_notification_new(title.c_str(), body_of(text).c_str(), nullptr));
  if (sound) set_sound(note.get(), *sound);
  g_autoptr(GError) error = nullptr;
  if (!notify_notification_show(note.get(), &error))
    return std::unexpected(std::string(error ? error->message : "notification failed"));
  return {};
}

}  // namespace shell
