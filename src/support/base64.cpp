#include "support/base64.h"

#include <sodium.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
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

// Four tables, one for each place in a quad, holding a symbol's six bits already in the place
// they take in the quad's three bytes as a little-endian word: a quad is four look-ups ORed
// together and one store. A byte outside the alphabet sets bits above the three bytes.
constexpr std::uint32_t kBadQuad = 0x01000000;

constexpr std::array<std::array<std::uint32_t, 256>, 4> make_quad_tables() {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (std::size_t c = 0; c < 256; ++c) {
    const std::uint32_t v = kTable[c];
    if (v == kInvalid) {
      for (auto& table : tables) table[c] = 0x01FFFFFF;
      continue;
    }
    // The quad's 24 bits, most significant first, are bytes 0, 1, 2 of the word.
    tables[0][c] = v << 2;
    tables[1][c] = (v >> 4) | ((v & 0x0F) << 12);
    tables[2][c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
    tables[3][c] = v << 16;
  }
  return tables;
}

constexpr auto kQuadTables = make_quad_tables();

// Decodes the whole quads of in[0, size) (size a multiple of four) into `out`, which has room
// for one byte more than they decode to (each quad stores four bytes and keeps three). Returns
// `size`, or the start of a run of quads that holds a byte outside the alphabet. The quads are
// checked a run at a time, so that the loop carries no branch per quad.
std::size_t decode_whole_quads(const char* text, std::size_t size, char* out) {
  constexpr std::size_t kRun = 64;  // symbols
  const auto* in = reinterpret_cast<const unsigned char*>(text);
  const auto quad = [](const unsigned char* q) {
    return kQuadTables[0][q[0]] | kQuadTables[1][q[1]] | kQuadTables[2][q[2]] |
           kQuadTables[3][q[3]];
  };
  const auto store = [](char* to, std::uint32_t bits) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(to, &bits, 4);
    } else {
      for (int i = 0; i < 3; ++i) to[i] = static_cast<char>(bits >> (8 * i));
    }
  };
  std::size_t at = 0;
  for (; at + kRun <= size; at += kRun) {
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < kRun; i += 4) {
      const std::uint32_t bits = quad(in + at + i);
      bad |= bits;
      store(out + (at + i) / 4 * 3, bits);
    }
    if ((bad & kBadQuad) != 0) return at;
  }
  for (; at < size; at += 4) {
    const std::uint32_t bits = quad(in + at);
    if ((bits & kBadQuad) != 0) return at;
    store(out + at / 4 * 3, bits);
  }
  return size;
}

// The refusal of the first byte outside the alphabet at or after `from`, which has one.
Error first_invalid_symbol(std::string_view text, std::size_t from) {
  std::size_t at = from;
  while (symbol_value(text[at]) != kInvalid) ++at;
  return invalid_symbol(at, text[at]).error();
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
  out.resize_and_overwrite(body / 4 * 3 + 4, [&](char* buffer, std::size_t) -> std::size_t {
    const std::size_t whole = decode_whole_quads(text.data(), body, buffer);
    if (whole != body) {
      refused = first_invalid_symbol(text, whole);
      return 0;
    }
    char* write = buffer + body / 4 * 3;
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
