// One window of the configuration: a GTK window holding a webview that shows the front end
// from the application's origin, and may not leave it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>

#include "shell/app_context.h"
#include "shell/gtk/webview_bridge.h"
#include "support/result.h"

namespace kelmo::shell::gtk {

// The last mouse button press in the webview, which a drag of the window starts from: the page
// asks for the drag while the button is still held.
struct ButtonPress {
  bool held = false;
  guint button = 0;
  int x_root = 0, y_root = 0;
  guint32 time = 0;
};

// A page that takes its web process down at every load would otherwise be restarted for ever.
inline constexpr std::size_t kWebProcessEndsAllowed = 3;
inline constexpr std::chrono::seconds kWebProcessEndsWindow{60};

struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string start_url;  // the configured page on the application's origin
  BridgeEndpoint endpoint;
  WindowConfig config;
  ButtonPress press;
  // When the web process ended lately, oldest first (main thread only).
  std::deque<std::chrono::steady_clock::time_point> web_process_ends;
  // Ends the program in order with a failure status, when the web process keeps ending. Set by
  // the backend before open_window.
  std::function<void()> end_program;
};

// Creates the window, shows it when the configuration says so, and starts loading its page.
// When the webview's web process ends, the page loads again in a new one; when it ends
// kWebProcessEndsAllowed times within kWebProcessEndsWindow, `end_program` runs instead.
// `window->endpoint` must already hold the application handle and the bridge key.
Status open_window(Window* window, const WindowConfig& config, const AppContext& context,
                   WebKitWebContext* web_context);

// Whether a link to `uri` belongs to the system's default handler rather than the webview.
bool is_external_link(std::string_view uri);

}  // namespace kelmo::shell::gtk
