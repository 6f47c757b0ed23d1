// What the shell's own modules and plugins share: reading a call's arguments with the
// bridge's usual error texts, and the answer of a command that means nothing on this platform.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/call.h"
#include "shell/call_arguments.h"
#include "support/result.h"

namespace kelmo::shell::plugins {

// "Command plugin:menu|new is not supported on this platform".
Error not_supported(std::string_view command_key);
void reject_not_supported(const Call& call);

// "minimize" of "plugin:window|minimize".
std::string_view short_name(const Call& call);

Error invalid_arg(const Call& call, std::string_view key, std::string_view detail);

// The argument under `key`, read as the program's commands read theirs
// (shell/call_arguments.h), under the command's short name: a missing key or null gives none;
// a value of another kind is refused.
template <class T>
Result<std::optional<T>> optional_arg(const Call& call, std::string_view key) {
  return read_argument<std::optional<T>>(call, short_name(call), key);
}

// The same for an argument the command needs: a missing key is refused, and so is null.
template <class T>
Result<T> required_arg(const Call& call, std::string_view key) {
  return read_argument<T>(call, short_name(call), key);
}

// Answers the call with a command's result: its value, or its error's text.
void answer(const Call& call, Result<ojson> result);

}  // namespace kelmo::shell::plugins
