#include "support/base64.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace kelmo {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::uint8_t symbol_value(char c) { return kTable[static_cast<unsigned char>(c)]; }

std::unexpected<Error> invalid_symbol(std::size_t offset, char c) {
  return fail("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(c)),
              offset);
}

// Decodes the last one to four symbols, which may end in padding, into `out`, and gives the
// number of bytes written there (at most 3).
Result<std::size_t> decode_last_quad(std::string_view text, std::size_t start, char* out) {
  std::uint32_t bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_pad = 0;
  char last_symbol = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == kPad) {
      // '=' can only follow two or three symbols of the quad.
      if (i - start < 2) return invalid_symbol(i, c);
      if (padding++ == 0) first_pad = i;
      continue;
    }
    if (padding > 0) return invalid_symbol(first_pad, kPad);  // a symbol after the padding
    const std::uint8_t value = symbol_value(c);
    if (value == kInvalid) return invalid_symbol(i, c);
    bits |= static_cast<std::uint32_t>(value) << (26 - 6 * symbols);
    last_symbol = c;
    ++symbols;
  }
  if (symbols < 2) return fail("Invalid input length: {}", start + symbols);
  if ((symbols + padding) % 4 != 0) return fail("Invalid padding");
  const std::size_t bytes = symbols * 6 / 8;
  const std::uint32_t leftover = ~std::uint32_t{0} >> (bytes * 8);
  if ((bits & leftover) != 0) {
    return fail("Invalid last symbol {}, offset {}.",
                static_cast<unsigned>(static_cast<unsigned char>(last_symbol)),
                start + symbols - 1);
  }
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(bits >> (24 - 8 * i));
  return bytes;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // drop the terminating NUL
  return out;
}

Result<std::string> base64_decode_checked(std::string_view text) {
  if (text.empty()) return std::string();
  const std::size_t remainder = text.size() % 4;
  // A stray byte at the very end (a line feed, say) is the likeliest fault: it is named first.
  if (remainder == 1) {
    const char last = text.back();
    if (last != kPad && symbol_value(last) == kInvalid)
      return invalid_symbol(text.size() - 1, last);
  }
  // Every quad but the last is whole and holds no padding. The buffer is sized once, for the
  // whole quads and the last one's bytes, and written without being cleared first: a large
  // upload is not touched twice.
  const std::size_t body = text.size() - (remainder == 0 ? 4 : remainder);
  std::string out;
  std::optional<Error> refused;
  out.resize_and_overwrite(body / 4 * 3 + 3, [&](char* buffer, std::size_t) -> std::size_t {
    char* write = buffer;
    for (std::size_t i = 0; i < body; i += 4) {
      const std::uint8_t a = symbol_value(text[i]);
      const std::uint8_t b = symbol_value(text[i + 1]);
      const std::uint8_t c = symbol_value(text[i + 2]);
      const std::uint8_t d = symbol_value(text[i + 3]);
      if (((a | b | c | d) & kInvalid & ~0x3F) != 0) {  // symbols are below 64
        for (std::size_t k = i; k < i + 4; ++k) {
          if (symbol_value(text[k]) == kInvalid) {
            refused = invalid_symbol(k, text[k]).error();
            return 0;
          }
        }
      }
      const std::uint32_t quad = (static_cast<std::uint32_t>(a) << 18) |
                                 (static_cast<std::uint32_t>(b) << 12) |
                                 (static_cast<std::uint32_t>(c) << 6) | d;
      *write++ = static_cast<char>(quad >> 16);
      *write++ = static_cast<char>(quad >> 8);
      *write++ = static_cast<char>(quad);
    }
    auto last = decode_last_quad(text, body, write);
    if (!last) {
      refused = std::move(last.error());
      return 0;
    }
    return static_cast<std::size_t>(write - buffer) + *last;
  });
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto decoded = base64_decode_checked(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace kelmo
