/*
 * Answers the IPC commands handled here, logging a command's name first when debug records are on
 * for the target. log_ipc_command then passes the call to route_ipc_command, whose result tells
 * whether the command was taken: true once the responder has been resolved or rejected, false with
 * the responder untouched.
 */
#include "lib.h"

#include "log/log.h"

namespace kelmo {

namespace {
constexpr std::string_view kLogTarget = "kelmo_desktop_lib";
}  // namespace

bool log_ipc_command(shell::AppHandle app, shell::Call& call) {
  if (log::Logger::instance().enabled(kLogTarget, log::Level::Debug)) {
    LOG_DEBUG("ipc: {}", call.name);
  }
  return route_ipc_command(std::move(app), call);
}

std::string greet(const std::string& name) {
  return fmt::format("Hello, {}! Welcome to Kelmo Desktop.", name);
}

bool route_ipc_command(shell::AppHandle, shell::Call& call) {
  if (call.name == "greet") {
    const auto* args = std::get_if<nlohmann::json>(&call.payload);
    if (args == nullptr) {
      call.responder.reject(fmt::format(
          "invalid args `name` for command `greet`: command greet expected a value for key name "
          "but the IPC call used a bytes payload"));
      return true;
    }
    // A payload that is not an object gets end() without a lookup, and the test below turns it
    // away with the same message as a missing key.
    auto it = args->is_object() ? args->find("name") : args->end();
    if (!args->is_object() || it == args->end()) {
      call.responder.reject(
          "invalid args `name` for command `greet`: command greet missing required key name");
      return true;
    }
    if (!it->is_string()) {
      call.responder.reject(fmt::format(
          "invalid args `name` for command `greet`: invalid type: {}, expected a string",
          it->type_name()));
      return true;
    }
    call.responder.resolve(greet(it->get<std::string>()));
    return true;
  }
  return false;
}

}  // namespace kelmo
