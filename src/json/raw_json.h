// A JSON value carried as its canonical text (canonical.h) rather than as a tree: page
// content, which the program only stores and hands back, so it is checked and put in canonical
// form once on the way in and written out as it is.
//
// As a kind of value (value_kinds.h) it reads any JSON value, null included, and never refuses
// one; from JSON text (value_text.h) it reads in one pass. Written into an answer it travels as
// a binary node with the subtype RAW_JSON_SUBTYPE, since nlohmann has no node for raw text;
// to_json_text writes that node's bytes as they are. Only canonical text goes into such a node.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/canonical.h"
#include "json/text.h"
#include "json/value_kinds.h"

namespace kelmo {

struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

inline constexpr std::uint64_t RAW_JSON_SUBTYPE = 0x4A534F4E;  // "JSON"

// The answer node that to_json_text writes as `text`.
nlohmann::ordered_json raw_json_node(std::string_view text);

template <>
struct ValueKind<RawJson> {
  static Result<RawJson> read(const nlohmann::json& value) { return RawJson{to_json_text(value)}; }
  static nlohmann::ordered_json write(const RawJson& value) { return raw_json_node(value.text); }
};

}  // namespace kelmo
