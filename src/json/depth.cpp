#include "json/depth.h"

#include "json/scan.h"

namespace kelmo {

bool json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    switch (text[i]) {
      case '"':
        i = skip_json_string(text, i);
        continue;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
    ++i;
  }
  return true;
}

nlohmann::json parse_stored_json(std::string_view text) {
  // The parser takes a NUL byte for the end of its input; no JSON text holds one.
  if (text.find('\0') != std::string_view::npos || !json_depth_within(text)) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

nlohmann::json parse_json_or_empty_object(std::string_view text) {
  // Text that is not JSON, or nests too deep to handle safely, reads as an empty object.
  nlohmann::json value = parse_stored_json(text);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

}  // namespace kelmo
