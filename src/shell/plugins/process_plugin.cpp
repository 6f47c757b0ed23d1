#include "log/log.h"
#include "shell/plugins/core_plugins.h"
#include "shell/plugins/plugin_support.h"
#include "shell/plugins/plugins.h"

namespace kelmo::shell::plugins {

namespace {
constexpr std::string_view kLogTarget = "kelmo_desktop_lib::shell";
}  // namespace

Plugin process_plugin() {
  Plugin plugin;
  plugin.name = "process";
  plugin.commands["exit"] = [](AppHandle app, Call call) {
    auto code = optional_arg<int>(call, "code");
    if (!code) return call.responder.reject(code.error().message);
    call.responder.resolve(nullptr);
    app.exit(code->value_or(0));
  };
  plugin.commands["restart"] = [](AppHandle app, Call call) {
    // Returns only when the new run could not be started; the program then goes on.
    if (auto restarted = app.restart(); !restarted) {
      LOG_ERROR("{}", restarted.error().message);
      call.responder.reject(restarted.error().message);
    }
  };
  return plugin;
}

Plugin updater_plugin() { return unsupported_plugin("updater"); }

}  // namespace kelmo::shell::plugins
