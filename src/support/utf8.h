// UTF-8 validation with an error text that says where the text goes wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelmo {

// Null when `text` is valid UTF-8; otherwise the description of the first fault:
// "invalid utf-8 sequence of {n} bytes from index {i}" for bytes that can never start or continue
// a character (n counts the bytes of the longest valid-looking prefix, at least 1), or
// "incomplete utf-8 byte sequence from index {i}" when the text ends inside a character.
std::optional<std::string> utf8_error(std::string_view text);

// `text` with each fault replaced by U+FFFD: a byte that starts no character, or the longest
// prefix of a character that breaks off (so one replacement per broken character).
std::string utf8_lossy(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !utf8_error(text).has_value(); }

}  // namespace kelmo
