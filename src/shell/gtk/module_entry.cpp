// The one symbol of the window module that the program looks up after loading it. The module
// is loaded only when a window is wanted, so a headless start never maps GTK, WebKit and their
// libraries. Everything else the module uses it takes from the program that loads it.
#include "shell/gtk/gtk_backend.h"
#include "shell/window_module.h"

extern "C" __attribute__((visibility("default"))) kelmo::shell::Backend*
kelmo_window_module_make_backend() {
  return kelmo::shell::gtk::make_backend().release();
}
