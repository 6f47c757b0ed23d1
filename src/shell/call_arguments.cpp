#include "shell/call_arguments.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "support/json_scan.h"

namespace kelmo::shell {

namespace {

// The one lookup behind both forms: C is Call or const Call.
template <class C>
auto find_in(C& call, std::string_view command, std::string_view key)
    -> Result<std::conditional_t<std::is_const_v<C>, const nlohmann::json*, nlohmann::json*>> {
  auto* arguments = payload_value(call.payload);
  if (arguments == nullptr) {
    return std::unexpected(invalid_args(
        key, command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command, key)));
  }
  if (!arguments->is_object()) return nullptr;
  auto it = arguments->find(key);
  if (it == arguments->end()) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string_view> argument_text(const JsonArgs& arguments, std::string_view key) {
  std::optional<std::string_view> found;
  for (const JsonMember& member : json_members(arguments.text)) {
    if (json_string_value(member.key) == key) found = member.value;
  }
  return found;
}

Error invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail)};
}

Result<nlohmann::json*> find_argument(Call& call, std::string_view command, std::string_view key) {
  return find_in(call, command, key);
}

Result<const nlohmann::json*> find_argument(const Call& call, std::string_view command,
                                            std::string_view key) {
  return find_in(call, command, key);
}

}  // namespace kelmo::shell
