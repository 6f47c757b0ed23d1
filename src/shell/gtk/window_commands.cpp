/*
 * Answers a page's questions about a GTK window and carries out its requests on it, turning a call
 * into a JSON result or an error. run_window_command looks the command's short name up in a table
 * built on first use, picks the window by label and runs the entry on it. Most entries ignore the
 * call and read GTK's live state; a few go by the window's configuration or its recorded button
 * press. GTK and GDK count in logical pixels, so geometry is multiplied by a scale factor before
 * it is returned.
 */
#include "shell/gtk/window_commands.h"

#include <functional>
#include <map>

#include "shell/plugins/plugin_support.h"

namespace kelmo::shell::gtk {

namespace {

using WindowCommand = std::function<Result<ojson>(Window&, const Call&)>;

// GTK 3 gives a whole factor: a logical length of 800 at factor 2 is 1600 physical pixels.
int scale_of(Window& w) { return gtk_widget_get_scale_factor(w.window); }

// The doubled braces make an object out of key and value pairs. The double parameters make whole
// pixels floating-point JSON numbers too.
ojson position(double x, double y) { return ojson{{"x", x}, {"y", y}}; }
ojson size(double width, double height) { return ojson{{"width", width}, {"height", height}}; }

// GTK creates the GdkWindow when the widget is realized, at the latest when it is first shown.
// Commands that need one stop here with an error until then; a window hidden later still has it
// and passes.
Result<GdkWindow*> shown(Window& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  if (gdk == nullptr) return fail("the window {} is not shown", w.config.label);
  return gdk;
}

// A window without a GdkWindow has none of the states, so the answer is false where shown() would
// give an error.
bool has_state(Window& w, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  return gdk != nullptr && (gdk_window_get_state(gdk) & state) != 0;
}

// Describes a monitor in physical pixels by the monitor's own factor, not the window's. A null
// monitor becomes JSON null, so callers can pass on what GDK returned without checking it.
ojson monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  ojson value;
  // The model may be unknown; the key is then still present, with null as its value.
  value["name"] = model != nullptr ? ojson(model) : ojson(nullptr);
  value["size"] = size(area.width * scale, area.height * scale);
  value["position"] = position(area.x * scale, area.y * scale);
  value["workArea"] = ojson{{"position", position(work.x * scale, work.y * scale)},
                            {"size", size(work.width * scale, work.height * scale)}};
  value["scaleFactor"] = static_cast<double>(scale);
  return value;
}

GdkDisplay* display_of(Window& w) { return gtk_widget_get_display(w.window); }

// A maximized window is restored even when the configuration forbids maximizing; just the way up
// is guarded. Resizability is read from the live window, maximizability from the configuration. A
// forbidden request changes nothing and still succeeds with null.
Result<ojson> toggle_maximize(Window& w) {
  GtkWindow* window = GTK_WINDOW(w.window);
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else if (w.config.maximizable && gtk_window_get_resizable(window)) {
    gtk_window_maximize(window);
  }
  return nullptr;
}

Result<ojson> monitor_from_point(Window& w, const Call& call) {
  auto x = plugins::required_arg<double>(call, "x");
  if (!x) return std::unexpected(x.error());
  auto y = plugins::required_arg<double>(call, "y");
  if (!y) return std::unexpected(y.error());
  GdkDisplay* display = display_of(w);
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    // Edges are scaled as in monitor_json, so positions reported there can be passed back. The
    // right and bottom edges are exclusive: a monitor at x 0, 1920 wide, at factor 2 takes x from
    // 0 up to but not including 3840. The first match wins, and a point outside them all gives
    // null.
    if (*x >= area.x * scale && *x < (area.x + area.width) * scale && *y >= area.y * scale &&
        *y < (area.y + area.height) * scale) {
      return monitor_json(monitor);
    }
  }
  return nullptr;
}

// Dark when the application asks for a dark theme or when the theme's name ends in "-dark" or
// ":dark" in any letter case: "Adwaita-dark" gives "dark", plain "Adwaita" follows the preference.
std::string theme_of(Window& w) {
  GtkSettings* settings = gtk_settings_get_for_screen(gtk_widget_get_screen(w.window));
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  bool dark = prefer_dark;
  // g_object_get hands out a copy of the string, so both it and the lowercased one must be freed
  // here.
  if (theme != nullptr) {
    gchar* lower = g_ascii_strdown(theme, -1);
    dark = dark || g_str_has_suffix(lower, "-dark") || g_str_has_suffix(lower, ":dark");
    g_free(lower);
    g_free(theme);
  }
  return dark ? "dark" : "light";
}

// Adapts a function that needs just the window to the table's signature, dropping the call.
template <class F>
WindowCommand simple(F f) {
  return [f](Window& w, const Call&) -> Result<ojson> { return f(w); };
}

const std::map<std::string, WindowCommand, std::less<>>& commands() {
  // Allocated once and never deleted, so no destructor runs for it at exit. std::less<> lets find
  // compare a name without first turning it into a std::string.
  static const auto* table = new std::map<std::string, WindowCommand, std::less<>>{
      {"start_dragging", simple([](Window& w) -> Result<ojson> {
         // The drag is handed to the window manager with the button, place and time of the press
         // that on_button_press recorded. Its coordinates are already GDK root coordinates and
         // must not be scaled.
         if (!w.press.held) {
           return fail("the window can only be dragged while a mouse button is held");
         }
         gtk_window_begin_move_drag(GTK_WINDOW(w.window), static_cast<gint>(w.press.button),
                                    w.press.x_root, w.press.y_root, w.press.time);
         return nullptr;
       })},
      {"minimize", simple([](Window& w) -> Result<ojson> {
         if (w.config.minimizable) gtk_window_iconify(GTK_WINDOW(w.window));
         return nullptr;
       })},
      {"toggle_maximize", simple(toggle_maximize)},
      // The title bar's double click: the same toggle.
      {"internal_toggle_maximize", simple(toggle_maximize)},
      {"close", simple([](Window& w) -> Result<ojson> {
         // Asks for a close as the title bar's button does, so a delete-event handler can still
         // refuse it.
         gtk_window_close(GTK_WINDOW(w.window));
         return nullptr;
       })},
      {"is_maximized", simple([](Window& w) -> Result<ojson> {
         // gboolean is an int: without the comparison the page would get the number 1 instead of
         // true.
         return gtk_window_is_maximized(GTK_WINDOW(w.window)) != 0;
       })},
      {"is_minimized",
       simple([](Window& w) -> Result<ojson> { return has_state(w, GDK_WINDOW_STATE_ICONIFIED); })},
      {"is_fullscreen", simple([](Window& w) -> Result<ojson> {
         return has_state(w, GDK_WINDOW_STATE_FULLSCREEN);
       })},
      {"is_always_on_top",
       simple([](Window& w) -> Result<ojson> { return has_state(w, GDK_WINDOW_STATE_ABOVE); })},
      {"is_focused", simple([](Window& w) -> Result<ojson> {
         return gtk_window_is_active(GTK_WINDOW(w.window)) != 0;
       })},
      {"is_visible",
       simple([](Window& w) -> Result<ojson> { return gtk_widget_is_visible(w.window) != 0; })},
      {"is_enabled",
       simple([](Window& w) -> Result<ojson> { return gtk_widget_get_sensitive(w.window) != 0; })},
      {"is_decorated", simple([](Window& w) -> Result<ojson> {
         return gtk_window_get_decorated(GTK_WINDOW(w.window)) != 0;
       })},
      {"is_resizable", simple([](Window& w) -> Result<ojson> {
         return gtk_window_get_resizable(GTK_WINDOW(w.window)) != 0;
       })},
      {"is_closable", simple([](Window& w) -> Result<ojson> {
         return gtk_window_get_deletable(GTK_WINDOW(w.window)) != 0;
       })},
      {"is_maximizable", simple([](Window& w) -> Result<ojson> { return w.config.maximizable; })},
      {"is_minimizable", simple([](Window& w) -> Result<ojson> { return w.config.minimizable; })},
      {"title", simple([](Window& w) -> Result<ojson> {
         const char* title = gtk_window_get_title(GTK_WINDOW(w.window));
         return std::string(title != nullptr ? title : "");
       })},
      {"theme", simple([](Window& w) -> Result<ojson> { return theme_of(w); })},
      {"scale_factor",
       simple([](Window& w) -> Result<ojson> { return static_cast<double>(scale_of(w)); })},
      {"inner_size", simple([](Window& w) -> Result<ojson> {
         int width = 0, height = 0;
         // Works before the window is shown, so shown() is not needed. A size of 900 by 600 at
         // factor 2 is returned as 1800 by 1200.
         gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
         return size(width * scale_of(w), height * scale_of(w));
       })},
      {"inner_position", simple([](Window& w) -> Result<ojson> {
         auto gdk = shown(w);
         if (!gdk) return std::unexpected(gdk.error());
         int x = 0, y = 0;
         gdk_window_get_origin(*gdk, &x, &y);
         return position(x * scale_of(w), y * scale_of(w));
       })},
      {"outer_size", simple([](Window& w) -> Result<ojson> {
         auto gdk = shown(w);
         if (!gdk) return std::unexpected(gdk.error());
         GdkRectangle frame;
         // The extents include the window manager's frame, unlike inner_size.
         gdk_window_get_frame_extents(*gdk, &frame);
         return size(frame.width * scale_of(w), frame.height * scale_of(w));
       })},
      {"outer_position", simple([](Window& w) -> Result<ojson> {
         auto gdk = shown(w);
         if (!gdk) return std::unexpected(gdk.error());
         GdkRectangle frame;
         gdk_window_get_frame_extents(*gdk, &frame);
         return position(frame.x * scale_of(w), frame.y * scale_of(w));
       })},
      {"cursor_position", simple([](Window& w) -> Result<ojson> {
         GdkSeat* seat = gdk_display_get_default_seat(display_of(w));
         GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
         if (pointer == nullptr) return fail("there is no pointer");
         int x = 0, y = 0;
         gdk_device_get_position(pointer, nullptr, &x, &y);
         // The pointer's root coordinates are scaled by this window's factor, whichever monitor
         // the pointer is on.
         return position(x * scale_of(w), y * scale_of(w));
       })},
      {"current_monitor", simple([](Window& w) -> Result<ojson> {
         auto gdk = shown(w);
         if (!gdk) return std::unexpected(gdk.error());
         return monitor_json(gdk_display_get_monitor_at_window(display_of(w), *gdk));
       })},
      {"primary_monitor", simple([](Window& w) -> Result<ojson> {
         // GDK may know no primary monitor; the answer is then null.
         return monitor_json(gdk_display_get_primary_monitor(display_of(w)));
       })},
      {"available_monitors", simple([](Window& w) -> Result<ojson> {
         ojson monitors = ojson::array();
         GdkDisplay* display = display_of(w);
         for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
           monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
         }
         return monitors;
       })},
      {"monitor_from_point", monitor_from_point},
  };
  return *table;
}

// Entries whose GTK window does not exist yet are skipped. The pointer refers to the list's own
// element and stays valid while that element is in the list.
Window* find_window(std::list<Window>& windows, std::string_view label) {
  for (auto& w : windows) {
    if (w.window != nullptr && w.config.label == label) return &w;
  }
  return nullptr;
}

}  // namespace

Result<ojson> run_window_command(std::list<Window>& windows, const Call& call) {
  const auto name = plugins::short_name(call);
  // Handled before the table because it needs the whole list rather than one window. Hidden
  // windows are listed too.
  if (name == "get_all_windows") {
    ojson labels = ojson::array();
    for (const auto& w : windows) {
      if (w.window != nullptr) labels.push_back(w.config.label);
    }
    return labels;
  }
  auto command = commands().find(name);
  // An unknown command is reported before the label is looked at, so a bad label cannot mask it.
  if (command == commands().end()) return std::unexpected(plugins::not_supported(call.name));
  auto label = plugins::optional_arg<std::string>(call, "label");
  if (!label) return std::unexpected(label.error());
  // A missing label means the calling window; a label that could not be read has already ended the
  // call above.
  const std::string wanted = label->value_or(call.webview_label);
  Window* window = find_window(windows, wanted);
  if (window == nullptr) return fail("window not found: {}", wanted);
  return command->second(*window, call);
}

}  // namespace kelmo::shell::gtk
