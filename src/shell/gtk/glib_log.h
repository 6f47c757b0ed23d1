// Routes the messages of GLib, GTK, GDK and the webview's UI-process side into the program's
// logger, under targets named after their log domains ("Gtk" -> "gtk", "GLib-GIO" ->
// "glib::gio"), so that the per-target caps apply to them.
#pragma once

#include <string>

namespace kelmo::shell::gtk {

void route_glib_log_messages();

std::string glib_log_target(const char* domain);

}  // namespace kelmo::shell::gtk
