// JSON text as this program writes it: compact, with numbers in their shortest round-trip form
// (3.0 stays "3.0", 1e16 is "1e16").
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kelmo {

std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);

}  // namespace kelmo
