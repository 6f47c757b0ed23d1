/*
 * Turns a command's result into a reply through the call's responder, and cuts the command's short
 * name out of its full one for the texts of argument errors.
 */
#include "shell/plugins/plugin_support.h"

namespace kelmo::shell::plugins {

Error not_supported(std::string_view command_key) {
  return Error{fmt::format("Command {} is not supported on this platform", command_key)};
}

void reject_not_supported(const Call& call) {
  call.responder.reject(not_supported(call.name).message);
}

std::string_view short_name(const Call& call) {
  std::string_view name = call.name;
  // A name without a bar comes back whole. The view borrows the text of call.name and must not
  // outlive it.
  if (auto bar = name.find('|'); bar != std::string_view::npos) name.remove_prefix(bar + 1);
  return name;
}

Error invalid_arg(const Call& call, std::string_view key, std::string_view detail) {
  return invalid_args(key, short_name(call), detail);
}

void answer(const Call& call, Result<ojson> result) {
  if (result) {
    call.responder.resolve(std::move(*result));
  } else {
    call.responder.reject(result.error().message);
  }
}

}  // namespace kelmo::shell::plugins
