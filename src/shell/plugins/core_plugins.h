// The shell's own modules, reached like plugins ("plugin:window|minimize"): window, webview,
// event, app, path, and the modules that mean nothing in this program on this platform
// (image, menu, resources, tray), whose granted commands answer "not supported".
#pragma once

#include <string>
#include <vector>

#include "shell/app.h"

namespace kelmo::shell::plugins {

std::vector<Plugin> core_plugins();

Plugin window_plugin();
Plugin event_plugin();
Plugin app_plugin();
Plugin path_plugin();
// A module whose every granted command answers "Command {} is not supported on this platform".
Plugin unsupported_plugin(std::string name);

}  // namespace kelmo::shell::plugins
