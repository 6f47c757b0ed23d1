#include "router/router.h"

#include "log/log.h"

namespace kelmo {

namespace {
constexpr std::string_view kLogTarget = "kelmo_desktop_lib";
}  // namespace

bool log_ipc_command(shell::AppHandle app, shell::Call& call) {
  LOG_DEBUG("ipc: {}", call.name);  // the level is tested before the record is formatted
  return route_ipc_command(std::move(app), call);
}

std::string greet(const std::string& name) {
  return fmt::format("Hello, {}! Welcome to Kelmo Desktop.", name);
}

bool route_ipc_command(shell::AppHandle app, shell::Call& call) { return router::route(app, call); }

}  // namespace kelmo

namespace kelmo::router {

bool is_quick_command(std::string_view name) {
  const Command* command = find_command(name);
  return command != nullptr && command->quick;
}

}  // namespace kelmo::router
