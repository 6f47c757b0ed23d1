/*
 * Copies the text's bytes into a binary JSON node tagged RAW_JSON_SUBTYPE, so the node does not
 * depend on the view's lifetime.
 */
#include "support/raw_json.h"

namespace kelmo {

nlohmann::ordered_json raw_json_node(std::string_view text) {
  nlohmann::ordered_json::binary_t bytes(
      std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                reinterpret_cast<const std::uint8_t*>(text.data() + text.size())),
      RAW_JSON_SUBTYPE);
  return nlohmann::ordered_json::binary(std::move(bytes));
}

}  // namespace kelmo
