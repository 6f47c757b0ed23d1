// The window module's commands on GTK windows. Main thread only.
#pragma once

#include <list>

#include "shell/call.h"
#include "shell/gtk/window.h"
#include "support/result.h"

namespace kelmo::shell::gtk {

// Runs the call's window command ("plugin:window|<command>") on the window that its "label"
// argument names, else on the calling window. Positions and sizes are in physical pixels.
Result<ojson> run_window_command(std::list<Window>& windows, const Call& call);

}  // namespace kelmo::shell::gtk
