#include "shell/plugins/core_plugins.h"

#include "shell/plugins/plugin_support.h"

namespace kelmo::shell::plugins {

Plugin unsupported_plugin(std::string name) {
  Plugin plugin;
  plugin.name = std::move(name);
  plugin.fallback = [](AppHandle, Call call) { reject_not_supported(call); };
  return plugin;
}

Plugin window_plugin() {
  Plugin plugin;
  plugin.name = "window";
  // Queries that only mobile systems answer.
  for (const char* mobile_only : {"activity_name", "scene_identifier"}) {
    plugin.commands[mobile_only] = [](AppHandle, Call call) { reject_not_supported(call); };
  }
  plugin.fallback = [](AppHandle app, Call call) { app.window_command(std::move(call)); };
  return plugin;
}

std::vector<Plugin> core_plugins() {
  std::vector<Plugin> plugins;
  plugins.push_back(window_plugin());
  // The program shows one webview per window and never creates or inspects webviews itself.
  plugins.push_back(unsupported_plugin("webview"));
  plugins.push_back(event_plugin());
  plugins.push_back(app_plugin());
  plugins.push_back(path_plugin());
  for (const char* name : {"image", "menu", "resources", "tray"}) {
    plugins.push_back(unsupported_plugin(name));
  }
  return plugins;
}

}  // namespace kelmo::shell::plugins
