// The window backend: GTK 3 windows with a WebKitGTK webview each, the command bridge over a
// script message handler, the application's own scheme serving the embedded front end, and
// the program's custom schemes.
#pragma once

#include <memory>

#include "shell/app.h"

namespace kelmo::shell::gtk {

// Null when no window system can be opened (no display).
std::unique_ptr<Backend> make_backend();

}  // namespace kelmo::shell::gtk
