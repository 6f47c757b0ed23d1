// An application for tests that need the program's commands and events without a window:
// a backend that delivers events nowhere (or refuses them), the program's command handler,
// a call helper and a recorder of events.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/run.h"
#include "router/router.h"
#include "shell/app.h"
#include "support/json_text.h"

namespace kelmo::testing {

class TestBackend final : public shell::Backend {
 public:
  explicit TestBackend(bool refuse_events) : refuse_events_(refuse_events) {}
  int run(shell::AppHandle, std::function<Status()>) override { return 0; }
  Status deliver_event(std::string_view, const nlohmann::ordered_json&) override {
    if (refuse_events_) return fail("the webview is gone");
    return {};
  }
  void exit(int) override {}

 private:
  bool refuse_events_;
};

// `env` is the whole environment the application's paths see (e.g. XDG_DATA_HOME); `plugins`
// are registered as start-up registers the program's (e.g. the external opener).
inline shell::AppHandle make_test_app(std::map<std::string, std::string> env = {},
                                      bool refuse_events = false,
                                      std::vector<shell::Plugin> plugins = {}) {
  shell::Builder builder;
  for (auto& plugin : plugins) builder.plugin(std::move(plugin));
  builder.backend(std::make_unique<TestBackend>(refuse_events)).invoke_handler(log_ipc_command);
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

// Calls a command as the front end would and returns without waiting for a task's answer.
inline std::future<shell::Answer> start_command(
    const shell::AppHandle& app, std::string name,
    nlohmann::json arguments = nlohmann::json::object()) {
  auto answered = std::make_shared<std::promise<shell::Answer>>();
  shell::Call call;
  call.name = std::move(name);
  call.payload = std::move(arguments);
  call.responder = shell::Responder([answered](shell::Answer a) { answered->set_value(a); });
  app.handle_call(call);
  return answered->get_future();
}

// Waits for the answer of a started call: "ok: " and the value's JSON text, or "err: " and the
// error text.
inline std::string answer_of(std::future<shell::Answer>& future) {
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "unanswered";
  const auto answer = future.get();
  if (answer.ok) return "ok: " + to_json_text(answer.value);
  if (answer.value.is_string()) return "err: " + answer.value.get<std::string>();
  return "err (not a string): " + to_json_text(answer.value);
}

// Calls a command as the front end would and waits for its answer (tasks included).
inline std::string call_command(const shell::AppHandle& app, std::string name,
                                nlohmann::json arguments = nlohmann::json::object()) {
  auto future = start_command(app, std::move(name), std::move(arguments));
  return answer_of(future);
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
