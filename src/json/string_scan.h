// The byte-level steps of reading a JSON string, shared by the readers inside json/ (scan.cpp,
// canonical.cpp, canonical_check.cpp) and by no one outside it. Inline, since these run once per
// string of page content and a call per string cost the checking pass a good part of its time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelmo::json_detail {

// Bytes of the well-formed UTF-8 character at `at` (its first byte at least 0x80), or 0.
inline std::size_t utf8_length(std::string_view in, std::size_t at) {
  const auto byte = [&](std::size_t i) -> unsigned {
    return at + i < in.size() ? static_cast<unsigned char>(in[at + i]) : 0u;
  };
  const auto tail = [&](std::size_t i) { return (byte(i) & 0xC0u) == 0x80u; };
  const unsigned c = byte(0);
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned low = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = c == 0xED ? 0x9F : 0xBF;
    return byte(1) >= low && byte(1) <= high && tail(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned low = c == 0xF0 ? 0x90 : 0x80;
    const unsigned high = c == 0xF4 ? 0x8F : 0xBF;
    return byte(1) >= low && byte(1) <= high && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

#if defined(__SSE2__)
// One bit per byte of the sixteen at `p`, set at a quote or backslash and when `kAnyStop` also at
// a control character or a byte of a multi-byte character: as signed bytes, exactly those below
// 0x20.
template <bool kAnyStop>
inline unsigned string_stop_bits16(const char* p) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')),
                               _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\')));
  if constexpr (kAnyStop) stops = _mm_or_si128(stops, _mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(stops));
}
#endif

template <bool kAnyStop>
inline bool is_string_stop(unsigned char c) {
  return c == '"' || c == '\\' || (kAnyStop && (c < 0x20 || c >= 0x80));
}

// The index of the first quote or backslash at or after `at`, and when `kAnyStop` also of the
// first control character or byte of a multi-byte UTF-8 character; the text's size when none.
template <bool kAnyStop>
inline std::size_t find_string_stop(std::string_view text, std::size_t at) {
  const char* data = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  while (at + 16 <= size) {
    const unsigned mask = string_stop_bits16<kAnyStop>(data + at);
    if (mask != 0) return at + static_cast<std::size_t>(std::countr_zero(mask));
    at += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    // A byte's high bit is set in `zero(x)` where x's byte is zero; a bit set above the lowest
    // hit may be a false one (a borrow), so only the lowest is used.
    const auto zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    while (at + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + at, 8);
      std::uint64_t stops = zero(word ^ (kOnes * '"')) | zero(word ^ (kOnes * '\\'));
      if constexpr (kAnyStop) stops |= ((word - kOnes * 0x20) & ~word & kHigh) | (word & kHigh);
      if (stops != 0) return at + static_cast<std::size_t>(std::countr_zero(stops) / 8);
      at += 8;
    }
  }
  for (; at < size; ++at) {
    if (is_string_stop<kAnyStop>(static_cast<unsigned char>(data[at]))) return at;
  }
  return size;
}

// The same stops for a reader that goes through one text from front to back and meets many short
// strings (page content: keys, ids, words): the stops of 64 bytes are found at once and kept, so
// that the next stop in the same 64 bytes costs a shift rather than another look at the bytes.
// Blocks count from the start of the text; a block is looked at only when a string reaches it.
// Without SSE2 it is find_string_stop.
template <bool kAnyStop>
class StringStops {
 public:
  explicit StringStops(std::string_view text) : text_(text) {}

  // As find_string_stop(text, at).
  [[gnu::always_inline]] std::size_t next(std::size_t at) {
#if defined(__SSE2__)
    if (at >= text_.size()) return text_.size();
    const std::size_t block = at / 64;
    if (block != block_) load(block);
    const std::uint64_t later = bits_ >> (at % 64);
    if (later != 0) return at + static_cast<std::size_t>(std::countr_zero(later));
    return next_in_blocks(block + 1);
#else
    return find_string_stop<kAnyStop>(text_, at);
#endif
  }

 private:
#if defined(__SSE2__)
  std::size_t next_in_blocks(std::size_t block) {
    for (; block * 64 < text_.size(); ++block) {
      load(block);
      if (bits_ != 0) return block * 64 + static_cast<std::size_t>(std::countr_zero(bits_));
    }
    return text_.size();
  }

  void load(std::size_t block) {
    const std::size_t start = block * 64;
    const char* data = text_.data() + start;
    block_ = block;
    if (start + 64 <= text_.size()) {
      bits_ = std::uint64_t{string_stop_bits16<kAnyStop>(data)} |
              std::uint64_t{string_stop_bits16<kAnyStop>(data + 16)} << 16 |
              std::uint64_t{string_stop_bits16<kAnyStop>(data + 32)} << 32 |
              std::uint64_t{string_stop_bits16<kAnyStop>(data + 48)} << 48;
      return;
    }
    // The text's last bytes, fewer than 64: nothing past its end is a stop.
    bits_ = 0;
    for (std::size_t i = 0; start + i < text_.size(); ++i) {
      if (is_string_stop<kAnyStop>(static_cast<unsigned char>(data[i]))) bits_ |= 1ull << i;
    }
  }

  std::size_t block_ = static_cast<std::size_t>(-1);
  std::uint64_t bits_ = 0;
#endif
  std::string_view text_;
};

}  // namespace kelmo::json_detail
