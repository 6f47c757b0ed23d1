// A JSON value carried as its canonical text (canonical.h) rather than as a tree: page
// content, which the program only stores and hands back, so it is checked and put in canonical
// form once on the way in and written out as it is.
//
// As a kind of value (value_kinds.h) it reads any JSON value, null included, and never refuses
// one; from JSON text (value_text.h) it reads in one pass. Written into an answer it travels as
// a binary node with the subtype RAW_JSON_SUBTYPE, since nlohmann has no node for raw text;
// to_json_text writes that node's bytes as they are. So that only canonical text goes into
// such a node, a RawJson is made only by the canonical writer or from a tree, never from text
// taken on trust; the writer takes text on trust only when the checking pass has checked it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/canonical.h"
#include "json/text.h"
#include "json/value_kinds.h"

namespace kelmo {

class RawJson {
 public:
  // null.
  RawJson() = default;

  // The canonical text of `text`, or canonical_json's refusal.
  static Result<RawJson> from_text(std::string_view text);
  // The canonical text of the value that starts at `at` in `text`; `end` is set past it.
  static Result<RawJson> from_text_at(std::string_view text, std::size_t at, std::size_t& end);
  // The canonical text of text that valid_json accepted (a request's arguments), or of the
  // value that starts at `at` in such text (`end` is set past it): not checked again.
  static Result<RawJson> from_checked_text(std::string_view text);
  static Result<RawJson> from_checked_text_at(std::string_view text, std::size_t at,
                                              std::size_t& end);
  // The text of a tree, which the sorted value's writer gives in canonical form.
  static RawJson from_value(const nlohmann::json& value);

  const std::string& text() const { return text_; }
  bool operator==(const RawJson&) const = default;

 private:
  explicit RawJson(std::string canonical) : text_(std::move(canonical)) {}

  std::string text_ = "null";
};

inline constexpr std::uint64_t RAW_JSON_SUBTYPE = 0x4A534F4E;  // "JSON"

// The answer node that to_json_text writes as the value's text.
nlohmann::ordered_json raw_json_node(const RawJson& value);

template <>
struct ValueKind<RawJson> {
  static Result<RawJson> read(const nlohmann::json& value) { return RawJson::from_value(value); }
  static nlohmann::ordered_json write(const RawJson& value) { return raw_json_node(value); }
};

}  // namespace kelmo
