#include "app/run.h"
#include "shell/process.h"
#ifdef KELMO_HAVE_GTK
#include "shell/gtk/gtk_backend.h"
#endif

int main(int argc, char** argv) {
  kelmo::shell::standard_startup(argc, argv);
#ifdef KELMO_HAVE_GTK
  kelmo::set_window_backend_factory(kelmo::shell::gtk::make_backend);
#endif
  kelmo::run();
}
