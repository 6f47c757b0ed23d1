#include "shell/call_arguments.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "json/read.h"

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

std::vector<JsonArgs::Member> argument_members(std::string_view text,
                                               const std::vector<JsonMember>& members) {
  std::vector<JsonArgs::Member> out;
  out.reserve(members.size());
  for (const JsonMember& member : members) {
    out.push_back({json_string_value(member.key),
                   static_cast<std::size_t>(member.value.data() - text.data()),
                   member.value.size()});
  }
  return out;
}

std::optional<std::string_view> argument_text(const JsonArgs& arguments, std::string_view key) {
  if (!arguments.members) {
    arguments.members = argument_members(arguments.text, json_members(arguments.text));
  }
  // The last one when the key repeats, as a parsed value keeps the last.
  for (auto it = arguments.members->rbegin(); it != arguments.members->rend(); ++it) {
    if (it->key == key) return std::string_view(arguments.text).substr(it->offset, it->size);
  }
  return std::nullopt;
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
