/*
 * Each maker hands its input to the canonical writer and moves the string it gets into the private
 * constructor, so a refusal comes back before a RawJson exists. Going out, raw_json_node wraps the
 * text in a tagged binary node.
 */
#include "json/raw_json.h"

#include <utility>
#include <vector>

namespace kelmo {

Result<RawJson> RawJson::from_text(std::string_view text) {
  auto canonical = canonical_json(text);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return RawJson(std::move(*canonical));
}

Result<RawJson> RawJson::from_text_at(std::string_view text, std::size_t at, std::size_t& end) {
  // `end` goes straight through to the writer, so a caller can carry on scanning `text` from
  // there.
  auto canonical = canonical_json_at(text, at, end);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return RawJson(std::move(*canonical));
}

Result<RawJson> RawJson::from_checked_text(std::string_view text) {
  auto canonical = canonical_checked_json(text);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return RawJson(std::move(*canonical));
}

Result<RawJson> RawJson::from_checked_text_at(std::string_view text, std::size_t at,
                                              std::size_t& end) {
  auto canonical = canonical_checked_json_at(text, at, end);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return RawJson(std::move(*canonical));
}

RawJson RawJson::from_value(const nlohmann::json& value) { return RawJson(to_json_text(value)); }

nlohmann::ordered_json raw_json_node(const RawJson& value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.text().data());
  // The node owns a copy of the bytes, so it may outlive `value`. The subtype must stay:
  // append_json splices only binary nodes that carry it and dumps others.
  return nlohmann::ordered_json::binary(
      std::vector<std::uint8_t>(bytes, bytes + value.text().size()), RAW_JSON_SUBTYPE);
}

}  // namespace kelmo
