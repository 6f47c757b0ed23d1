// One window of the configuration: a GTK window holding a webview that shows the front end
// from the application's origin, and may not leave it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

struct Window {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string start_url;  // the configured page on the application's origin
  BridgeEndpoint endpoint;
  WindowConfig config;
  ButtonPress press;
};

// Creates the window, shows it when the configuration says so, and starts loading its page.
// `window->endpoint` must already hold the application handle and the bridge key.
Status open_window(Window* window, const WindowConfig& config, const AppContext& context,
                   WebKitWebContext* web_context);

// Whether a link to `uri` belongs to the system's default handler rather than the webview.
bool is_external_link(std::string_view uri);

}  // namespace kelmo::shell::gtk
