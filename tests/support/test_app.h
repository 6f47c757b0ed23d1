// An application for tests that need the program's commands and events without a window:
// the fake backend, the program's command handler and a recorder of events. Call its commands
// with call_command (support/calls.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run.h"
#include "json/write.h"
#include "router/router.h"
#include "shell/app.h"
#include "support/calls.h"
#include "support/fake_backend.h"

namespace kelmo::testing {

// `env` is the whole environment the application's paths see (e.g. XDG_DATA_HOME); with
// `refuse_events` every event fails to reach the webview; `plugins` are registered as start-up
// registers the program's (e.g. the external opener).
inline shell::AppHandle make_test_app(std::map<std::string, std::string> env = {},
                                      bool refuse_events = false,
                                      std::vector<shell::Plugin> plugins = {}) {
  shell::Builder builder;
  for (auto& plugin : plugins) builder.plugin(std::move(plugin));
  builder
      .backend(std::make_unique<FakeBackend>(FakeBackend::Options{.refuse_events = refuse_events}))
      .invoke_handler(router::route);
  builder.path_environment(shell::PathEnvironment{
      [env = std::move(env)](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      []() -> std::optional<std::string> { return std::nullopt; }});
  shell::AppContext context;
  context.config.identifier = "app.kelmo.desktop";
  auto app = builder.build(std::move(context));
  if (!app) throw std::runtime_error(app.error().message);
  return *app;
}

// Records the payloads of the named events as "name payload" lines, in the order they arrive.
class EventRecorder {
 public:
  EventRecorder(const shell::AppHandle& app, const std::vector<std::string>& names)
      : shared_(std::make_shared<Shared>()) {
    for (const auto& name : names) {
      app.listen(name, [shared = shared_, name](const nlohmann::ordered_json& payload) {
        std::lock_guard lock(shared->mutex);
        shared->events.push_back(name + " " + to_json_text(payload));
      });
    }
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->events;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> events;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelmo::testing
