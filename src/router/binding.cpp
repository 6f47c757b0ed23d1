/*
 * Words the error for a state that is not managed, and picks out the refusals worth a log line.
 */
#include "router/binding.h"

#include <fmt/format.h>

#include "db/connection.h"
#include "log/log.h"

namespace kelmo::router {

namespace {
constexpr std::string_view kLogTarget = "kelmo_desktop_lib";
}  // namespace

Error state_not_managed(std::string_view key, std::string_view command) {
  return Error{fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command)};
}

void note_refusal(std::string_view command, const Error& error) {
  // The whole text must match: a locked-database error wrapped in further words is not logged.
  if (error.message == db::DATABASE_LOCKED) LOG_WARN("ipc: {} refused: {}", command, error);
}

}  // namespace kelmo::router
