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
  if (auto bar = name.find('|'); bar != std::string_view::npos) name.remove_prefix(bar + 1);
  return name;
}

Error invalid_arg(const Call& call, std::string_view key, std::string_view detail) {
  return Error{
      fmt::format("invalid args `{}` for command `{}`: {}", key, short_name(call), detail)};
}

Result<const nlohmann::json*> find_arg(const Call& call, std::string_view key) {
  const auto* args = std::get_if<nlohmann::json>(&call.payload);
  if (args == nullptr) {
    return std::unexpected(invalid_arg(
        call, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    short_name(call), key)));
  }
  if (!args->is_object()) return nullptr;
  auto it = args->find(key);
  if (it == args->end() || it->is_null()) return nullptr;
  return &*it;
}

void answer(const Call& call, Result<ojson> result) {
  if (result) {
    call.responder.resolve(std::move(*result));
  } else {
    call.responder.reject(result.error().message);
  }
}

}  // namespace kelmo::shell::plugins
