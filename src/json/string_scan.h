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

// The index of the first quote or backslash at or after `at`, and when `kAnyStop` also of the
// first control character or byte of a multi-byte UTF-8 character; the text's size when none.
template <bool kAnyStop>
inline std::size_t find_string_stop(std::string_view text, std::size_t at) {
  const char* data = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time. As signed bytes, control characters and the bytes of multi-byte
  // characters are exactly those below 0x20.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (at + 16 <= size) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash));
    if constexpr (kAnyStop) stops = _mm_or_si128(stops, _mm_cmplt_epi8(chunk, space));
    const int mask = _mm_movemask_epi8(stops);
    if (mask != 0) {
      return at + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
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
    const auto c = static_cast<unsigned char>(data[at]);
    if (c == '"' || c == '\\') return at;
    if (kAnyStop && (c < 0x20 || c >= 0x80)) return at;
  }
  return size;
}

}  // namespace kelmo::json_detail
