#include "shell/plugins/core_plugins.h"
#include "shell/plugins/plugin_support.h"
#include "shell/plugins/plugins.h"

namespace kelmo::shell::plugins {

Plugin process_plugin() {
  Plugin plugin;
  plugin.name = "process";
  plugin.commands["exit"] = [](AppHandle app, Call call) {
    auto code = optional_arg<int>(call, "code");
    if (!code) return call.responder.reject(code.error().message);
    call.responder.resolve(nullptr);
    app.exit(code->value_or(0));
  };
  // Answers its own call: null just before the process is replaced, an error when it is not.
  plugin.commands["restart"] = [](AppHandle app, Call call) { app.restart(call.responder); };
  return plugin;
}

Plugin updater_plugin() { return unsupported_plugin("updater"); }

}  // namespace kelmo::shell::plugins
