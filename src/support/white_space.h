// The Unicode White_Space property, and nothing else: a zero-width space or a control character
// such as U+001F is not white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelmo {

bool is_white_space(char32_t c);

// The byte length of the white-space character that starts at `at` in UTF-8 `text`, or 0 when
// the character there is not white space.
std::size_t white_space_length(std::string_view text, std::size_t at);

}  // namespace kelmo
