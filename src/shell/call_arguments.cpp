/*
 * Finds an argument by its key as a slice of the arguments' own text, through a table of offsets
 * kept in the JsonArgs, and words the refusals.
 */
#include "shell/call_arguments.h"

#include <fmt/format.h>

#include "json/read.h"

namespace kelmo::shell {

std::vector<JsonArgs::Member> argument_members(std::string_view text,
                                               const std::vector<JsonMember>& members) {
  std::vector<JsonArgs::Member> out;
  out.reserve(members.size());
  for (const JsonMember& member : members) {
    // The offset is a pointer difference, so each member must view this very `text`, not a copy:
    // {"a":12} gives key a, offset 5, size 2.
    out.push_back({json_string_value(member.key),
                   static_cast<std::size_t>(member.value.data() - text.data()),
                   member.value.size()});
  }
  return out;
}

std::optional<std::string_view> argument_text(const JsonArgs& arguments, std::string_view key) {
  auto& members = arguments.members_;
  // Later look-ups reuse this table. An empty table still counts as present, so arguments without
  // members are not scanned again.
  if (!members) members = argument_members(arguments.text_, json_members(arguments.text_));
  // The last one when the key repeats, as a parsed value keeps the last.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key == key) return arguments.text_.substr(it->offset, it->size);
  }
  return std::nullopt;
}

Error invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail)};
}

Error bytes_payload_refused(std::string_view command, std::string_view key) {
  return invalid_args(
      key, command,
      fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                  command, key));
}

}  // namespace kelmo::shell
