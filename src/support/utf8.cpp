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

// How the character at `i` reads: its length when whole, else the bytes of its longest
// valid-looking prefix (at least 1) and whether the text ended inside it.
struct Sequence {
  std::size_t length = 0;
  bool valid = false;
  bool truncated = false;
};

Sequence read_sequence(const std::uint8_t* bytes, std::size_t size, std::size_t i) {
  const std::size_t length = sequence_length(bytes[i]);
  if (length == 0) return {1, false, false};
  std::size_t good = 1;
  while (good < length) {
    if (i + good >= size) return {good, false, true};
    const std::uint8_t byte = bytes[i + good];
    const bool ok = good == 1 ? second_byte_ok(bytes[i], byte) : (byte & 0xC0) == 0x80;
    if (!ok) return {good, false, false};
    ++good;
  }
  return {length, true, false};
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const Sequence seq = read_sequence(bytes, text.size(), i);
    if (seq.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!seq.valid) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.length, i);
    }
    i += seq.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Sequence seq = read_sequence(bytes, text.size(), i);
    if (seq.valid)
      out.append(text.substr(i, seq.length));
    else
      out.append("\xEF\xBF\xBD");
    i += seq.length;
  }
  return out;
}

}  // namespace kelmo
