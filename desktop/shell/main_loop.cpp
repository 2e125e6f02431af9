#include "desktop/shell/main_loop.h"

#include <glib.h>

namespace shell {

void own_main_context() {
  // Never released: the context belongs to this thread until the process ends.
  g_main_context_acquire(g_main_context_default());
}

void on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace shell
