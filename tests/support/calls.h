// Runs one call of the command bridge to completion and hands back its answer, as a page of the
// given window and origin would make it.
#pragma once

#include <future>
#include <string>

#include "shell/app.h"

namespace kelmo::testing {

struct CallFrom {
  std::string label = "main";
  bool app_origin = true;
};

inline shell::Answer call_command(const shell::AppHandle& app, std::string name,
                                  nlohmann::json args = nlohmann::json::object(),
                                  CallFrom from = {}) {
  auto answer = std::make_shared<std::promise<shell::Answer>>();
  auto answered = answer->get_future();
  shell::Call call;
  call.name = std::move(name);
  call.payload = std::move(args);
  call.webview_label = from.label;
  call.from_app_origin = from.app_origin;
  call.origin = from.app_origin ? "kelmo-app://localhost" : "https://elsewhere.example";
  call.responder = shell::Responder([answer](shell::Answer a) { answer->set_value(std::move(a)); });
  app.dispatch(std::move(call));
  return answered.get();
}

}  // namespace kelmo::testing
