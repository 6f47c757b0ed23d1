#include "support/utf8.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

namespace kelmo {

namespace {

// Length of the character that `lead` starts, or 0 when no character starts with it.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the second byte depends on the lead byte: it rules out overlong forms,
// UTF-16 surrogates and code points past U+10FFFF.
bool second_byte_ok(std::uint8_t lead, std::uint8_t byte) {
  switch (lead) {
    case 0xE0:
      return byte >= 0xA0 && byte <= 0xBF;
    case 0xED:
      return byte >= 0x80 && byte <= 0x9F;
    case 0xF0:
      return byte >= 0x90 && byte <= 0xBF;
    case 0xF4:
      return byte >= 0x80 && byte <= 0x8F;
    default:
      return byte >= 0x80 && byte <= 0xBF;
  }
}

// The Unicode White_Space property, and nothing else: a zero-width space or a control
// character such as U+001F is text like any other.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The code point of the character text[at, at + length), whose lead byte announces `length`.
std::uint32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  if (length == 1) return lead;
  std::uint32_t c = lead & (0xFFu >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    c = (c << 6) | (static_cast<std::uint8_t>(text[at + i]) & 0x3Fu);
  }
  return c;
}

// Whether text[at, at + length) is one white-space character.
bool white_space_at(std::string_view text, std::size_t at, std::size_t length) {
  return sequence_length(static_cast<std::uint8_t>(text[at])) == length &&
         is_white_space(decode(text, at, length));
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = sequence_length(static_cast<std::uint8_t>(text[begin]));
    if (length == 0 || begin + length > text.size() || !white_space_at(text, begin, length)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<std::uint8_t>(text[start]))) --start;
    if (!white_space_at(text, start, end - start)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const std::size_t length = sequence_length(bytes[i]);
    if (length == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    std::size_t good = 1;
    while (good < length) {
      if (i + good >= size) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t byte = bytes[i + good];
      const bool ok = good == 1 ? second_byte_ok(bytes[i], byte) : (byte & 0xC0) == 0x80;
      if (!ok) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
      }
      ++good;
    }
    i += length;
  }
  return std::nullopt;
}

}  // namespace kelmo
