/*
 * Hands a task to GLib's default main context as a heap object, which the destroy notify frees
 * after its single run.
 */
#include "shell/gtk/main_thread.h"

#include <glib.h>

namespace kelmo::shell::gtk {

void run_on_main(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace kelmo::shell::gtk
