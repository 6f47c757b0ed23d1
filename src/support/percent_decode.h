// Percent-decoding of URL paths: "%XX" with two hex digits becomes that byte; anything else,
// including a "%" without two hex digits after it, stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace kelmo {

std::string percent_decode(std::string_view text);

}  // namespace kelmo
