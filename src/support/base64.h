// Standard base64 (RFC 4648 alphabet, with padding), as the command boundary carries bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelmo {

std::string base64_encode(std::string_view bytes);
// None when `text` is not canonical standard base64 with padding.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kelmo
