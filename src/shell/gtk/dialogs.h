// Native dialogs over a window: a message, and the file choosers for open and save. Main
// thread only; the call is answered when the user is done with the dialog.
#pragma once

#include <gtk/gtk.h>

#include "shell/call.h"
#include "shell/dialog_request.h"

namespace kelmo::shell::gtk {

// `parent` may be null (the dialog then stands alone).
void show_dialog(GtkWindow* parent, DialogRequest request, Call call);

}  // namespace kelmo::shell::gtk
