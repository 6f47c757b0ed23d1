// Standard base64 (RFC 4648 alphabet, with padding), as the command boundary carries bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelmo::base64 {

std::string encode(std::string_view bytes);
// None when `text` is not canonical standard base64 with padding.
std::optional<std::string> decode(std::string_view text);

}  // namespace kelmo::base64
