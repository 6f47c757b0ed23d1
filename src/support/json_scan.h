// Finding the parts of JSON text that is known to be valid (checked by valid_json or a parser),
// without reading them: the members of an object and the elements of an array, each as the
// span of its own text, so that a reader can take each part in the form it needs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelmo {

// The index just past the string whose opening quote is at `at`, or the text's end.
std::size_t skip_json_string(std::string_view text, std::size_t at);
std::size_t skip_json_blanks(std::string_view text, std::size_t at);
// The index just past the value that starts at `at`.
std::size_t skip_json_value(std::string_view text, std::size_t at);

// A member of an object: its key as the string literal it was written as (quotes included),
// and its value's text.
struct JsonMember {
  std::string_view key;
  std::string_view value;
};

// The members of the object `text` (white space around it allowed), in the order written.
std::vector<JsonMember> json_members(std::string_view text);
// The elements of the array `text` (white space around it allowed), in order.
std::vector<std::string_view> json_elements(std::string_view text);
// The first byte of the value `text` that is not white space: '{', '[', '"', a digit, ...
char json_kind(std::string_view text);

// The bytes that the string literal `literal` (quotes included) spells.
std::string json_string_value(std::string_view literal);

}  // namespace kelmo
