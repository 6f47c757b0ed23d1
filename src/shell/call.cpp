/*
 * Gives a call's payload as a JSON value, or null for raw bytes; the non-const overload casts the
 * const one's result, so both follow the same path.
 */
#include "shell/call.h"

#include <utility>

namespace kelmo::shell {

const nlohmann::json* payload_value(const Payload& payload) {
  if (const auto* value = std::get_if<nlohmann::json>(&payload)) return value;
  if (const auto* text = std::get_if<JsonArgs>(&payload)) {
    if (!text->parsed) text->parsed = nlohmann::json::parse(text->text, nullptr, false);
    return &*text->parsed;
  }
  return nullptr;
}

nlohmann::json* payload_value(Payload& payload) {
  return const_cast<nlohmann::json*>(payload_value(std::as_const(payload)));
}

}  // namespace kelmo::shell
