// The texts with which the JSON reader refuses a value. The front end shows them, and tests
// and tools match them, so they are fixed: "invalid type: {found}, expected {what}",
// "invalid value: ...", "invalid length {n}, expected {what}" and "missing field `{name}`".
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelmo {

// How a found value is named: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence" or "map".
std::string describe_found(const nlohmann::json& value);

Error invalid_type(const nlohmann::json& found, std::string_view expected);
// A value of the right kind out of range, as an unsigned integer above the i64 range.
Error invalid_value(const nlohmann::json& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view name);

}  // namespace kelmo
