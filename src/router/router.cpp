#include "router/router.h"

#include "log/log.h"

namespace kelmo {

std::string greet(const std::string& name) {
  return fmt::format("Hello, {}! Welcome to Kelmo Desktop.", name);
}

}  // namespace kelmo

namespace kelmo::router {

namespace {
constexpr std::string_view kLogTarget = "kelmo_desktop_lib";
}  // namespace

bool route(const shell::AppHandle& app, shell::Call& call) {
  // The name is the page's text: a line feed in it must not begin a record of its own. The
  // level is tested before the record is formatted, so a quiet log escapes nothing.
  LOG_DEBUG("ipc: {}", log::escape_controls(call.name));
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  command->run(app, call);
  return true;
}

bool is_quick_command(std::string_view name) {
  const Command* command = find_command(name);
  return command != nullptr && command->runs == Runs::Quick;
}

}  // namespace kelmo::router
