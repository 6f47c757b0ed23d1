// What the shell's own modules and plugins share: reading a call's arguments with the
// bridge's usual error texts, and the answer of a command that means nothing on this platform.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/call.h"
#include "support/result.h"

namespace kelmo::shell::plugins {

// "Command plugin:menu|new is not supported on this platform".
Error not_supported(std::string_view command_key);
void reject_not_supported(const Call& call);

// "minimize" of "plugin:window|minimize".
std::string_view short_name(const Call& call);

// The argument under `key`; null when it is absent (or null, or the arguments are no object).
// A raw byte payload is an error.
Result<const nlohmann::json*> find_arg(const Call& call, std::string_view key);

Error invalid_arg(const Call& call, std::string_view key, std::string_view detail);

template <class T>
Result<std::optional<T>> optional_arg(const Call& call, std::string_view key) {
  auto found = find_arg(call, key);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr) return std::optional<T>{};
  try {
    return std::optional<T>((*found)->template get<T>());
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(
        invalid_arg(call, key, fmt::format("invalid type: {}", (*found)->type_name())));
  }
}

template <class T>
Result<T> required_arg(const Call& call, std::string_view key) {
  auto value = optional_arg<T>(call, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) {
    const auto name = short_name(call);
    return std::unexpected(
        invalid_arg(call, key, fmt::format("command {} missing required key {}", name, key)));
  }
  return std::move(**value);
}

// Answers the call with a command's result: its value, or its error's text.
void answer(const Call& call, Result<ojson> result);

}  // namespace kelmo::shell::plugins
