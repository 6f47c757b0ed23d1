// Text read where it stands, for a large string argument (a file's base64) that would
// otherwise be copied out of the request only to be read once: a view of the argument's own
// bytes when it holds no escape, or the unescaped text it owns when it does. A view is valid
// only while the text or value it was read from is, so a command that takes one must keep its
// call's arguments until it returns (router/binding does).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/value_kinds.h"
#include "json/value_text.h"

namespace kelmo {

class BorrowedText {
 public:
  BorrowedText() = default;
  static BorrowedText viewing(std::string_view text) { return BorrowedText(text); }
  static BorrowedText owning(std::string text) { return BorrowedText(std::move(text)); }

  std::string_view view() const {
    if (const auto* owned = std::get_if<std::string>(&text_)) return *owned;
    return std::get<std::string_view>(text_);
  }
  // Passed straight to an operation that takes a view.
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)

 private:
  explicit BorrowedText(std::string_view text) : text_(text) {}
  explicit BorrowedText(std::string text) : text_(std::move(text)) {}

  std::variant<std::string_view, std::string> text_;
};

// Read as text: the same acceptance and refusals. A value being taken apart gives its string
// up; one read in place is viewed.
template <>
struct ValueKind<BorrowedText> {
  static Result<BorrowedText> read(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return BorrowedText::viewing(value.get_ref<const std::string&>());
  }
  static Result<BorrowedText> read(nlohmann::json&& value) {
    auto text = ValueKind<std::string>::read(std::move(value));
    if (!text) return std::unexpected(std::move(text.error()));
    return BorrowedText::owning(std::move(*text));
  }
  static nlohmann::ordered_json write(const BorrowedText& value) {
    return std::string(value.view());
  }
};

// A string without escapes is viewed between its quotes; any other text is read as text is.
template <>
struct TextReader<BorrowedText> {
  static Result<BorrowedText> read(std::string_view text) {
    if (auto bytes = unescaped_string_bytes(text)) return BorrowedText::viewing(*bytes);
    auto owned = read_value_text<std::string>(text);
    if (!owned) return std::unexpected(std::move(owned.error()));
    return BorrowedText::owning(std::move(*owned));
  }
};

// Whether a value of kind T may point into the arguments it was read from.
template <class T>
inline constexpr bool borrows_text_v = false;
template <>
inline constexpr bool borrows_text_v<BorrowedText> = true;

}  // namespace kelmo
