/*
 * Decodes one UTF-8 character at a given byte and looks it up in a fixed set of code points.
 */
#include "support/white_space.h"

namespace kelmo {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `at` must be below text.size(). E3 80 80 gives 3, then 0xC0, then 0x3000: white space of length
// 3. Continuation bytes are not checked, only masked.
std::size_t white_space_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead >= 0x80 && lead < 0xC0) return 0;  // inside a character, not at its start
  std::size_t length = 1;
  char32_t c = lead;
  if (lead >= 0xF0) {
    length = 4;
    c = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    c = lead & 0x1F;
  }
  // A character cut off by the end of the text is not white space.
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return is_white_space(c) ? length : 0;
}

}  // namespace kelmo
