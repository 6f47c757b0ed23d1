// Reading a call's arguments by key, for the program's commands (router/binding) and the
// shell's own modules and plugins alike, so that an argument is refused with the same text
// wherever it goes. Values are read by the kind rules of json/value_kinds.h.
#pragma once

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "json/read.h"
#include "shell/call.h"
#include "support/is_optional.h"
#include "support/result.h"

namespace kelmo::shell {

// "invalid args `{key}` for command `{command}`: {detail}".
Error invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// The refusal of a raw byte payload where `key` was expected: the invalid-args text whose detail
// is "command {command} expected a value for key {key} but the IPC call used a bytes payload".
Error bytes_payload_refused(std::string_view command, std::string_view key);

// The text of the argument under `key` (the last one when the key repeats, as a parsed value
// keeps the last); none when the key is absent or the arguments are not an object.
std::optional<std::string_view> argument_text(const JsonArgs& arguments, std::string_view key);
// The look-up table of JsonArgs for the object `text` whose members are `members`.
std::vector<JsonArgs::Member> argument_members(std::string_view text,
                                               const std::vector<JsonMember>& members);

// The argument under `key` read as T, from the argument's own text. A missing key (or
// arguments that are not an object) gives none for an optional T and fails with the detail
// "command {command} missing required key {key}" otherwise; a value of the wrong kind (null for a
// T that is not optional included) fails with the reader's text as the detail; a raw byte
// payload fails with bytes_payload_refused. `command` is the name the texts give the command.
template <class T>
Result<T> read_argument(const Call& call, std::string_view command, std::string_view key) {
  const auto* arguments = std::get_if<JsonArgs>(&call.payload);
  if (arguments == nullptr) return std::unexpected(bytes_payload_refused(command, key));
  const auto member = argument_text(*arguments, key);
  if (!member) {
    if constexpr (is_optional_v<T>) {
      return T{};
    } else {
      return std::unexpected(invalid_args(
          key, command, fmt::format("command {} missing required key {}", command, key)));
    }
  }
  auto read = read_value_text<T>(*member);
  if (!read) return std::unexpected(invalid_args(key, command, read.error().message));
  return read;
}

}  // namespace kelmo::shell
