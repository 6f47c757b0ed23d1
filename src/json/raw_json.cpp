#include "json/raw_json.h"

namespace kelmo {

nlohmann::ordered_json raw_json_node(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return nlohmann::ordered_json::binary(std::vector<std::uint8_t>(bytes, bytes + text.size()),
                                        RAW_JSON_SUBTYPE);
}

}  // namespace kelmo
