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

// The members of a checked object and, for each of them whose value is an object, that
// object's members, as the checking reader found them (canonical.h): what a request's
// reader needs to reach its arguments without scanning the text again.
struct JsonOutline {
  std::vector<JsonMember> members;
  std::vector<std::vector<JsonMember>> inner;  // inner[i]: the members of members[i]'s value
};

// The members of the object `text` (white space around it allowed), in the order written.
std::vector<JsonMember> json_members(std::string_view text);
// The members of the object whose '{' is at `at`, appended to `members`; returns the index just
// past the object. `pass_value(key, at)` goes past the value of the member whose key literal is
// `key` and that starts at `at`, and returns the index after it: a caller that reads some values
// anyway reads them there instead of skipping them first.
template <class PassValue>
std::size_t json_members_at(std::string_view text, std::size_t at,
                            std::vector<JsonMember>& members, PassValue&& pass_value) {
  at = skip_json_blanks(text, at + 1);
  while (at < text.size() && text[at] != '}') {
    const std::size_t key_end = skip_json_string(text, at);
    const std::string_view key = text.substr(at, key_end - at);
    const std::size_t value = skip_json_blanks(text, skip_json_blanks(text, key_end) + 1);
    const std::size_t end = pass_value(key, value);
    members.push_back({key, text.substr(value, end - value)});
    at = skip_json_blanks(text, end);
    if (at < text.size() && text[at] == ',') at = skip_json_blanks(text, at + 1);
  }
  return at < text.size() ? at + 1 : text.size();
}

// The elements of the array `text` (white space around it allowed), in order.
std::vector<std::string_view> json_elements(std::string_view text);
// Goes through the elements of the array whose '[' is at `at`: `pass_element(at)` goes past the
// element that starts at `at` and returns the index after it, or std::string_view::npos to stop
// there. Returns the index just past the array, or npos when stopped.
template <class PassElement>
std::size_t json_elements_at(std::string_view text, std::size_t at, PassElement&& pass_element) {
  at = skip_json_blanks(text, at + 1);
  while (at < text.size() && text[at] != ']') {
    const std::size_t end = pass_element(at);
    if (end == std::string_view::npos) return end;
    at = skip_json_blanks(text, end);
    if (at < text.size() && text[at] == ',') at = skip_json_blanks(text, at + 1);
  }
  return at < text.size() ? at + 1 : text.size();
}

// Object keys in the order a sorted value holds them: by their bytes, unsigned. Compared in line
// rather than through memcmp: most keys differ in their first byte.
inline bool json_key_less(std::string_view a, std::string_view b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}
inline bool json_key_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a == b));
}
// The first byte of the value `text` that is not white space: '{', '[', '"', a digit, ...
char json_kind(std::string_view text);

// The bytes that the string literal `literal` (quotes included) spells.
std::string json_string_value(std::string_view literal);

}  // namespace kelmo
