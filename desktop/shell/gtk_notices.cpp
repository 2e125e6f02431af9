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

// The body as the server shows it, and the chosen sound: a server that plays sounds is asked for
// it by its theme name; with any other server the sound player plays it as the notice goes out.
// On the worker, which knows the server's capabilities.
void fit_to_server(NoticeServer& server, NotifyNotification* note, const std::string& title, const std::string& text,
                   const std::optional<std::string>& sound) {
  const std::string body = notice::body_for_server(text, server.has("body-markup"));
  notify_notification_update(note, title.c_str(), body.c_str(), nullptr);
  if (!sound || sound->empty()) return;
  if (server.has("sound"))
    notify_notification_set_hint_string(note, "sound-name", commands::sound::theme_name(*sound).c_str());
  else (void)commands::sound::play(*sound);
}

}  // namespace

// A reference of its own to `note` for a call on the worker, let go wherever the call ends.
std::shared_ptr<NotifyNotification> note_ref(NotifyNotification* note) {
  return {NOTIFY_NOTIFICATION(g_object_ref(note)), [](NotifyNotification* n) { g_object_unref(n); }};
}

void Gtk::Impl::show_notice(NotifyNotification* note, std::function<void(bool, std::string)> done) {
  if (!notice_worker) return;
  auto result = std::make_shared<std::pair<bool, std::string>>();
  std::function<void()> then;
  if (done) then = [done = std::move(done), result] { done(result->first, result->second); };
  notice_worker->run(
      [held = note_ref(note), result](NoticeServer&) {
        g_autoptr(GError) error = nullptr;
        result->first = notify_notification_show(held.get(), &error);
        if (!result->first) result->second = error ? error->message : "the notification could not be shown";
      },
      std::move(then));
}

void Gtk::Impl::close_notice(NotifyNotification* note) {
  if (!notice_worker) return;
  notice_worker->run([held = note_ref(note)](NoticeServer&) { notify_notification_close(held.get(), nullptr); });
}

void Gtk::post(const commands::notice::Notice& n) {
  // Called from the command's thread: the table of notices belongs to the loop.
  on_main([this, n] {
    if (!impl_->notify_ready) return;
    GObjectPtr<NotifyNotification> note(notify_notification_new(n.title.c_str(), nullptr, nullptr));
    notify_notification_set_hint_string(note.get(), "x-tamberly-thread", n.thread.c_str());
    g_object_set_data_full(G_OBJECT(note.get()), "tamberly-id", g_strdup(n.id.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(note.get()), "tamberly-route",
                           g_strdup(commands::notice::route_json(n.route).c_str()), g_free);
    notify_notification_add_action(note.get(), "default", "Open", on_action, this, nullptr);
    for (const auto& [id, title] : notice::actions(n.kind))
      notify_notification_add_action(note.get(), id.c_str(), title.c_str(), on_action, this, nullptr);
    g_signal_connect(note.get(), "closed", G_CALLBACK(on_closed), impl_.get());
    NotifyNotification* raw = note.get();
    auto shown = std::make_shared<bool>(false);
    impl_->notice_worker->run(
        [held = note_ref(raw), n, text = commands::notice::plain_text(n), shown](NoticeServer& server) {
          fit_to_server(server, held.get(), n.title, text, n.sound);
          *shown = notify_notification_show(held.get(), nullptr);  // delivery is never reported
        },
        [impl = impl_.get(), id = n.id, kept = note_ref(raw), shown] {
          // A notice the server did not take leaves the table, unless a newer one took its place.
          auto it = impl->notices.find(id);
          if (!*shown && it != impl->notices.end() && it->second.get() == kept.get()) impl->notices.erase(it);
        });
    // The notice is in the table while it goes out, so that a withdrawal finds it: its close is
    // queued behind the show.
    impl_->notices[n.id] = std::move(note);
  });
}

void Gtk::remove(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto it = impl_->notices.find(id);
    if (it == impl_->notices.end()) continue;
    GObjectPtr<NotifyNotification> note = std::move(it->second);
    impl_->notices.erase(it);
    impl_->close_notice(note.get());
  }
}

std::expected<void, std::string> Gtk::show_plain(const std::string& title, const std::string& text,
                                                 const std::optional<std::string>& sound) {
  if (!impl_->notify_ready || !impl_->notice_worker) return std::unexpected("notifications unavailable");
  // The answer is waited for on the command's own thread, never on the loop's; the shell's end
  // ends the wait.
  auto answer = std::make_shared<std::expected<void, std::string>>();
  const bool ran = impl_->notice_worker->run_and_wait([answer, title, text, sound](NoticeServer& server) {
    GObjectPtr<NotifyNotification> note(notify_notification_new(title.c_str(), nullptr, nullptr));
    fit_to_server(server, note.get(), title, text, sound);
    g_autoptr(GError) error = nullptr;
    if (!notify_notification_show(note.get(), &error))
      *answer = std::unexpected(std::string(error ? error->message : "notification failed"));
  });
  if (!ran) return std::unexpected("notifications unavailable");
  return *answer;
}

}  // namespace shell
