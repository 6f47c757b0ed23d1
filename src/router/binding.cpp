#include "router/binding.h"

#include <fmt/format.h>

namespace kelmo::router {

Error state_not_managed(std::string_view key, std::string_view command) {
  return Error{fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command)};
}

Error invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail)};
}

Result<nlohmann::json*> find_argument(const CallContext& context, std::string_view key) {
  auto* arguments = std::get_if<nlohmann::json>(&context.call.payload);
  if (arguments == nullptr) {
    return std::unexpected(invalid_args(
        key, context.command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    context.command, key)));
  }
  if (!arguments->is_object()) return nullptr;
  auto it = arguments->find(key);
  if (it == arguments->end()) return nullptr;
  return &*it;
}

}  // namespace kelmo::router
