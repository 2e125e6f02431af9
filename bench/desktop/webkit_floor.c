/* The desktop start-up floor: a plain GTK window with one WebKit view, the same view settings
   and renderer choice as tamberly's, loading a page whose script posts one message back; the
   program prints the message and ends. Exec to that line is what any WebKitGTK application pays
   before its first command can be answered, held against tamberly's first answer by
   bench/desktop/run.py. */
#include <glob.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

/* tamberly's choice (desktop/shell/renderer.h): no DMA-BUF renderer without a GPU render node,
   unless the environment already says. */
static void choose_renderer(void) {
  glob_t nodes;
  if (getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != NULL) return;
  if (glob("/dev/dri/renderD*", 0, NULL, &nodes) == 0) {
    globfree(&nodes);
    return;
  }
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

static void on_message(WebKitUserContentManager *manager, WebKitJavascriptResult *result,
                       gpointer data) {
  (void)manager, (void)result, (void)data;
  puts("\"floor\"");
  fflush(stdout);
  _exit(0);
}

int main(int argc, char **argv) {
  choose_renderer();
  gtk_init(&argc, &argv);
  WebKitWebContext *context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitWebView *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                     "user-content-manager", content, NULL));
  WebKitSettings *settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view,
                            "<!doctype html><body>floor<script>"
                            "window.webkit.messageHandlers.floor.postMessage(1)</script>",
                            "about:blank");
  gtk_main();
  return 0;
}
