// The embedded front end on the application's own secure scheme: every request is answered from
// the asset table in memory, with the content security policy on HTML pages.
#include "desktop/host/assets.h"
#include "desktop/host/context.h"
#include "desktop/shell/gtk_impl.h"

namespace shell {
namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Gtk::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto response = assets::serve(impl->context.assets, path ? path : "/", impl->context.config.csp);
  if (!response) {
    g_autoptr(GError) err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    return;
  }
  g_autoptr(GBytes) bytes = g_bytes_new(response->body.data(), response->body.size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  GObjectPtr<WebKitURISchemeResponse> resp(webkit_uri_scheme_response_new(stream, response->body.size()));
  webkit_uri_scheme_response_set_content_type(resp.get(), response->content_type.c_str());
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (response->csp) soup_message_headers_append(headers, "Content-Security-Policy", response->csp->c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
  webkit_uri_scheme_response_set_http_headers(resp.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, resp.get());
}

}  // namespace

void Gtk::Impl::register_scheme() {
  web = webkit_web_context_get_default();
  // Every file comes from memory, but the web process's memory cache must keep what it fetched
  // ahead: with the document viewer's model (no memory cache) each preloaded module was dropped
  // and fetched, read and compiled a second time when imported, on the first screen's path.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(web, kScheme, serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace shell
