// The webview's custom schemes: the application's origin, served from the embedded front end,
// and each scheme that the program registered with the shell (such as kelmo-local). Requests
// are read on the main thread, answered on a worker thread, and finished on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/app.h"

namespace kelmo::shell::gtk {

class SchemeServer;

// Registers every scheme on `context`. The server lives as long as the process. Fails when the
// threads that answer the requests cannot be started.
Result<SchemeServer*> register_schemes(WebKitWebContext* context, AppHandle app);

}  // namespace kelmo::shell::gtk
