// Reading a call's arguments by key, for the program's commands (router/binding) and the
// shell's own modules and plugins alike, so that an argument is refused with the same text
// wherever it goes. Values are read by the kind rules of json/value_kinds.h.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/read.h"
#include "shell/call.h"
#include "support/is_optional.h"
#include "support/result.h"

namespace kelmo::shell {

// "invalid args `{key}` for command `{command}`: {detail}".
Error invalid_args(std::string_view key, std::string_view command, std::string_view detail);

// The argument under `key`: null when the key is absent or the arguments are not an object. A
// raw byte payload fails with the invalid-args text whose detail is "command {command} expected
// a value for key {key} but the IPC call used a bytes payload". `command` is the name the texts
// give the command.
Result<nlohmann::json*> find_argument(Call& call, std::string_view command, std::string_view key);
Result<const nlohmann::json*> find_argument(const Call& call, std::string_view command,
                                            std::string_view key);

// The text of the argument under `key` (the last one when the key repeats, as a parsed value
// keeps the last); none when the key is absent or the arguments are not an object.
std::optional<std::string_view> argument_text(const JsonArgs& arguments, std::string_view key);
// The look-up table of JsonArgs for the object `text` whose members are `members`.
std::vector<JsonArgs::Member> argument_members(std::string_view text,
                                               const std::vector<JsonMember>& members);

// The argument under `key` read as T. A missing key gives none for an optional T and fails with
// the detail "command {command} missing required key {key}" otherwise; a value of the wrong kind
// (null for a T that is not optional included) fails with the reader's text as the detail.
// Through a Call& the value is moved out of the call's payload; through a const Call& it is
// copied.
// Arguments given as text (JsonArgs) are read from the argument's own text, with the same
// result.
template <class T, class C>
requires std::same_as<std::remove_const_t<C>, Call> Result<T> read_argument(
    C& call, std::string_view command, std::string_view key) {
  const auto missing = [&]() -> Result<T> {
    if constexpr (is_optional_v<T>) {
      return T{};
    } else {
      return std::unexpected(invalid_args(
          key, command, fmt::format("command {} missing required key {}", command, key)));
    }
  };
  if (const auto* text = std::get_if<JsonArgs>(&call.payload)) {
    const auto member = argument_text(*text, key);
    if (!member) return missing();
    auto read = read_value_text<T>(*member);
    if (!read) return std::unexpected(invalid_args(key, command, read.error().message));
    return read;
  }
  auto found = find_argument(call, command, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found == nullptr) return missing();
  auto read = [&] {
    if constexpr (std::is_const_v<C>) {
      return read_value<T>(**found);
    } else {
      return read_value<T>(std::move(**found));
    }
  }();
  if (!read) return std::unexpected(invalid_args(key, command, read.error().message));
  return read;
}

}  // namespace kelmo::shell
