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

// The first fault at or after `from`: where it starts, how many bytes it spans (the longest
// prefix of a character that could still have been valid, at least 1) and whether the text
// ends inside that character. `at` is the size of the text when there is no fault.
struct Fault {
  std::size_t at;
  std::size_t length;
  bool incomplete;
};

Fault next_fault(const std::uint8_t* bytes, std::size_t size, std::size_t from) {
  std::size_t i = from;
  while (i < size) {
    const std::size_t length = sequence_length(bytes[i]);
    if (length == 0) return {i, 1, false};
    std::size_t good = 1;
    while (good < length) {
      if (i + good >= size) return {i, size - i, true};
      const std::uint8_t byte = bytes[i + good];
      const bool ok = good == 1 ? second_byte_ok(bytes[i], byte) : (byte & 0xC0) == 0x80;
      if (!ok) return {i, good, false};
      ++good;
    }
    i += length;
  }
  return {size, 0, false};
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view text) {
  const auto fault = next_fault(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0);
  if (fault.at == text.size()) return std::nullopt;
  if (fault.incomplete)
    return fmt::format("incomplete utf-8 byte sequence from index {}", fault.at);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.at);
}

std::string utf8_lossy(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (from < text.size()) {
    const auto fault = next_fault(bytes, text.size(), from);
    out.append(text.substr(from, fault.at - from));
    if (fault.at == text.size()) break;
    out.append("\xEF\xBF\xBD");  // U+FFFD
    from = fault.at + fault.length;
  }
  return out;
}

}  // namespace kelmo
