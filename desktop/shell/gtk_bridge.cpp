// Calls from pages and everything that goes back to them: replies, events and channel messages.
// A call's window is the view it came from, never a field of the message; only the script of a
// view's top-level page holds the view's token, so replies and events reach nothing else.
//
// Channels: a page numbers its channels from 1 on every load, so the program gives each channel
// of a call an id of its own that no channel of this process ever had, and forgets the ids of a
// page when the page goes. A message for a forgotten id is refused, and the thread that sent it
// ends; a message is never delivered to a later page's channel that happens to share the page's
// number.
//
// Replies: a page numbers its calls from 1 on every load as well, so a reply carries the load of
// the page that made the call and is dropped when that page has gone.
#include <algorithm>

#include "desktop/host/bridge.h"
#include "desktop/host/context.h"
#include "core/jsonio.h"
#include "desktop/shell/gtk_impl.h"

namespace shell {

void Gtk::Impl::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* view = static_cast<View*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  Impl* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(view->content.get()), "tamberly-impl"));
  if (impl == nullptr || impl->handle == nullptr || !jsc_value_is_string(value)) return;
  g_autofree char* text = jsc_value_to_string(value);
  auto parsed = jsonio::parse(text ? text : "");
  if (!parsed || !parsed->is_object()) return;
  auto& msg = *parsed;
  auto id = msg.find("id");
  auto name = msg.find("name");
  if (id == msg.end() || !id->is_number_integer() || name == msg.end() || !name->is_string()) return;
  const long long call_id = id->get<long long>();
  auto tok = msg.find("token");
  // Only the script of the top-level page holds the token: anything else is not our main
  // frame, and the page must itself be one of ours.
  const bool main_frame = tok != msg.end() && tok->is_string() && *tok == view->token;
  const char* uri = webkit_web_view_get_uri(view->view);
  const std::string url = uri ? uri : "";
  bridge::Origin origin{main_frame && url.starts_with(kOrigin), url};
  const std::string label = view->label;
  const std::uint64_t page = view->page_serial;
  auto respond = [impl, label, page, call_id](app::Reply reply) {
    on_main(
        [impl, label, page, call_id, reply = std::move(reply)] { impl->deliver_reply(label, page, call_id, reply); });
  };
  auto args = msg.find("args");
  jsonio::Json args_value = args == msg.end() ? jsonio::Json::object() : std::move(*args);
  if (origin.local) impl->adopt_channels(label, args_value);
  if (origin.local && impl->options.test_file && name->get<std::string>().starts_with("test:")) {
    if (impl->test_hold(name->get<std::string>(), args_value, call_id, respond)) return;
    if (auto reply = impl->test_probe(name->get<std::string>(), label, args_value, call_id)) {
      respond(std::move(*reply));
      return;
    }
  }
  Call call{name->get<std::string>(), jsonio::compact(args_value), label, respond};
  bridge::PluginHandler plugins = [impl](std::string_view module, std::string_view op, const std::string& args,
                                         const std::string& window) { return impl->plugin(module, op, args, window); };
  bridge::invoke(*impl->handle, *impl->context.permissions, plugins, std::move(call), label, origin);
}

namespace {

// A batch is cut at the first script that takes it past this size, so that one evaluation never
// holds the page for long; a larger single script still goes whole.
constexpr std::size_t MAX_BATCH = 256 << 10;
// Batches sent and not yet run by the page. A few may wait there at once, so that a message never
// waits for the page to report the one before it; beyond them, what comes waits here and goes
// as one batch.
constexpr int MAX_RUNNING = 4;

void send_next(const std::shared_ptr<ScriptQueue>& queue);

void batch_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<ScriptQueue>> queue(static_cast<std::shared_ptr<ScriptQueue>*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
    g_object_unref(value);
  g_clear_error(&error);  // a script's own failure is the page's; the next batch goes regardless
  if ((*queue)->running > 0) --(*queue)->running;
  send_next(*queue);
}

void send_next(const std::shared_ptr<ScriptQueue>& queue) {
  if (queue->running >= MAX_RUNNING || queue->waiting.empty()) return;
  if (queue->view == nullptr) {
    queue->waiting.clear();
    return;
  }
  std::string batch;
  std::size_t taken = 0;
  while (taken < queue->waiting.size() && (taken == 0 || batch.size() + queue->waiting[taken].size() <= MAX_BATCH)) {
    batch += queue->waiting[taken++];
    batch += "\n;";  // a script that starts with ( or [ never continues the one before
  }
  queue->waiting.erase(queue->waiting.begin(), queue->waiting.begin() + static_cast<std::ptrdiff_t>(taken));
  ++queue->running;
  webkit_web_view_evaluate_javascript(queue->view, batch.data(), static_cast<gssize>(batch.size()), nullptr, nullptr,
                                      nullptr, batch_done, new std::shared_ptr<ScriptQueue>(queue));
}

}  // namespace

ScriptQueue::ScriptQueue(WebKitWebView* v) : view(v) {
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
}

ScriptQueue::~ScriptQueue() {
  if (view != nullptr) g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
}

void ScriptQueue::run(const std::shared_ptr<ScriptQueue>& queue, std::string script) {
  queue->waiting.push_back(std::move(script));
  send_next(queue);
}

void Gtk::Impl::run_js(View& v, const std::string& script) {
  if (!v.scripts) v.scripts = std::make_shared<ScriptQueue>(v.view);
  ScriptQueue::run(v.scripts, script);
}

std::string Gtk::Impl::hook_ref(const View& v) const { return "window.__tamberly_" + v.token; }

void Gtk::Impl::deliver_reply(const std::string& label, std::uint64_t page_serial, long long id,
                              const app::Reply& reply) {
  View* v = find(label);
  // The calling page has gone: its call's number may be one of the new page's own.
  if (v == nullptr || v->page_serial != page_serial) return;
  const std::string value = reply ? *reply : jsonio::string_literal(reply.error());
  std::string code;
  if (!reply) {
    code = ", " + jsonio::string_literal(reply.error().code);
    if (!reply.error().partial.empty()) code += ", " + reply.error().partial;
  }
  run_js(*v, hook_ref(*v) + " && " + hook_ref(*v) + ".reply(" + std::to_string(id) + ", " +
                 (reply ? "true" : "false") + ", " + value + code + ");");
}

void Gtk::Impl::adopt_channels(const std::string& label, jsonio::Json& value) {
  if (value.is_object()) {
    auto mark = value.find("tamberlyChannel");
    auto page_id = value.find("channel");
    if (mark != value.end() && mark->is_boolean() && mark->get<bool>() && page_id != value.end() &&
        page_id->is_number_unsigned() && page_id->get<std::uint64_t>() <= 0xffffffffu) {
      std::lock_guard lock(channel_mutex);
      const std::uint32_t id = next_channel++;
      channels[id] = PageChannel{label, page_id->get<std::uint32_t>()};
      value = jsonio::Json{{"channel", id}};
      return;
    }
  }
  if (value.is_structured())
    for (auto& member : value) adopt_channels(label, member);
}

bool Gtk::Impl::send_channel(std::uint32_t id, std::string message_json) {
  {
    std::lock_guard lock(channel_mutex);
    if (!channels.contains(id)) return false;
  }
  on_main([this, id, msg = std::move(message_json)] {
    // The page may have gone since the message was accepted: check again where pages change.
    PageChannel target;
    {
      std::lock_guard lock(channel_mutex);
      auto it = channels.find(id);
      if (it == channels.end()) return;
      target = it->second;
    }
    View* v = find(target.label);
    if (v == nullptr) return;
    run_js(*v, hook_ref(*v) + " && " + hook_ref(*v) + ".channel(" + std::to_string(target.page_id) + ", " + msg +
                   ");");
  });
  return true;
}

std::optional<std::uint32_t> Gtk::Impl::page_channel_id(std::uint32_t id) {
  std::lock_guard lock(channel_mutex);
  auto it = channels.find(id);
  if (it == channels.end()) return std::nullopt;
  return it->second.page_id;
}

void Gtk::Impl::send_plugin_event(std::string_view module, std::string_view event, const std::string& payload) {
  std::vector<std::uint32_t> dead;
  for (const auto& l : plugin_listeners)
    if (l.module == module && l.event == event && !send_channel(l.channel, payload)) dead.push_back(l.channel);
  std::erase_if(plugin_listeners, [&](const PluginListener& l) {
    return std::find(dead.begin(), dead.end(), l.channel) != dead.end();
  });
}

void Gtk::Impl::page_gone(View& v) {
  ++v.page_serial;
  {
    std::lock_guard lock(channel_mutex);
    std::erase_if(channels, [&](const auto& entry) { return entry.second.label == v.label; });
  }
  if (v.scripts) v.scripts->drop();
  v.terminal_keys = false;
  listeners.drop_view(v.label);
  std::erase_if(plugin_listeners, [&](const PluginListener& l) { return l.label == v.label; });
  std::erase_if(menu_channels, [&](const auto& entry) { return entry.second.first == v.label; });
  v.resources.clear();
}

void Gtk::Impl::emit_event(const std::string& event, const std::string& payload,
                           const std::optional<events::Target>& to) {
  for (auto& [label, v] : views)
    if (events::reaches_view(to, label))
      run_js(v, hook_ref(v) + " && " + hook_ref(v) + ".event(" + jsonio::string_literal(event) + ", " + payload +
                    ");");
  for (const auto& l : listeners.reached(event, to)) {
    const std::string message = "{\"event\":" + jsonio::string_literal(event) + ",\"id\":" + std::to_string(l.id) +
                                ",\"payload\":" + payload + "}";
    if (!send_channel(l.channel, message)) listeners.drop_channel(l.channel);
  }
  if (events::reaches_app(to))
    if (auto it = native_listeners.find(event); it != native_listeners.end()) it->second(payload);
}

std::optional<app::Reply> Gtk::Impl::plugin(std::string_view module, std::string_view op,
                                            const std::string& args_json, const std::string& caller) {
  static const std::map<std::string_view, const std::vector<OpEntry>*> modules = {
      {"app", &app_ops()},         {"event", &event_ops()},     {"image", &image_ops()},
      {"menu", &menu_ops()},       {"notification", &notification_ops()}, {"path", &path_ops()},
      {"resources", &resources_ops()}, {"tray", &tray_ops()},  {"webview", &webview_ops()},
      {"window", &window_ops()}};
  auto table = modules.find(module);
  if (table == modules.end()) return std::nullopt;
  for (const auto& entry : *table->second) {
    if (entry.name != op) continue;
    View* view = find(caller);
    if (view == nullptr) return fail("window not found");
    auto parsed = jsonio::parse(args_json);
    OpArgs args(op, parsed ? std::move(*parsed) : jsonio::Json::object());
    OpCall call{*this, *view, args};
    // Nothing an operation throws may leave here: this runs inside the page's message signal,
    // where an exception would end the process.
    try {
      return entry.run(call);
    } catch (const ArgError& e) {
      return fail(e.text);
    } catch (const std::exception& e) {
      return fail(std::string(module) + "|" + std::string(op) + " failed: " + e.what());
    }
  }
  return std::nullopt;
}

void Gtk::emit(std::string_view event, std::string payload_json, const app::Target& target) {
  on_main([this, event = std::string(event), payload = std::move(payload_json), target] {
    std::optional<events::Target> to;
    if (target.label) to = events::Target{events::Target::Kind::window, *target.label};
    impl_->emit_event(event, payload, to);
  });
}

bool Gtk::channel_send(std::string_view, std::uint32_t channel, std::string message_json) {
  return impl_->send_channel(channel, std::move(message_json));
}

}  // namespace shell
