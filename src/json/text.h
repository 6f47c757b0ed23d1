// JSON text as this program writes it: compact, objects in the order their value holds them,
// strings escaped as nlohmann escapes them (invalid UTF-8 replaced), and floats in our own
// form (see float_text.h): 3.0 stays "3.0", 1e16 is "1e16", a float that is not finite is null.
// Every JSON text the program writes goes through here, also text that is stored and measured.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelmo {

std::string to_json_text(const nlohmann::json& value);
std::string to_json_text(const nlohmann::ordered_json& value);
// The same text appended to `out`: for a message that carries a value, written in place.
void append_json_text(std::string& out, const nlohmann::ordered_json& value);

}  // namespace kelmo
