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

// Stored JSON text read back: the value the whole text holds (white space around it allowed),
// whatever its kind, or an empty object when the text is not one JSON value. A cache that
// holds unreadable text then still answers, as if nothing were stored.
nlohmann::json parse_json_or_empty_object(std::string_view text);

}  // namespace kelmo
