#include "router/router.h"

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

bool route_ipc_command(shell::AppHandle app, shell::Call& call) { return router::route(app, call); }

}  // namespace kelmo
