// The app module: what the front end may ask about the application itself.
#include "shell/plugins/core_plugins.h"
#include "shell/plugins/plugin_support.h"

namespace kelmo::shell::plugins {

Plugin app_plugin() {
  Plugin plugin;
  plugin.name = "app";
  plugin.commands["name"] = [](AppHandle app, Call call) {
    call.responder.resolve(app.context().package.name);
  };
  plugin.commands["version"] = [](AppHandle app, Call call) {
    call.responder.resolve(app.context().package.version.to_string());
  };
  // The shell is built into the program and ships with it: its version is the program's.
  plugin.commands["shell_version"] = [](AppHandle app, Call call) {
    call.responder.resolve(app.context().package.version.to_string());
  };
  plugin.commands["identifier"] = [](AppHandle app, Call call) {
    call.responder.resolve(app.context().config.identifier);
  };
  // The program does not know which kind of package it was installed from on Linux.
  plugin.commands["bundle_type"] = [](AppHandle, Call call) { call.responder.resolve(nullptr); };
  plugin.commands["supports_multiple_windows"] = [](AppHandle, Call call) {
    call.responder.resolve(true);
  };
  // Listeners for the system's back button, which only mobile systems have.
  for (const char* mobile_only : {"register_listener", "remove_listener"}) {
    plugin.commands[mobile_only] = [](AppHandle, Call call) { reject_not_supported(call); };
  }
  return plugin;
}

}  // namespace kelmo::shell::plugins
