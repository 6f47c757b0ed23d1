#include "json/scan.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelmo {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index of the first quote or backslash at or after `at`, and when `kAnyStop` also of the
// first control character or byte of a multi-byte UTF-8 character; the text's size when none.
template <bool kAnyStop>
std::size_t find_string_stop(std::string_view text, std::size_t at) {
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

}  // namespace

std::size_t find_json_string_any_stop(std::string_view text, std::size_t at) {
  return find_string_stop<true>(text, at);
}

std::size_t find_json_string_quote_or_escape(std::string_view text, std::size_t at) {
  return find_string_stop<false>(text, at);
}

std::size_t skip_json_string(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  while (true) {
    i = find_string_stop<false>(text, i);
    if (i >= text.size()) return text.size();
    if (text[i] == '"') return i + 1;
    i += 2;
  }
}

std::size_t skip_json_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

std::size_t skip_json_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skip_json_string(text, at);
  if (text[at] == '[' || text[at] == '{') {
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = skip_json_string(text, at);
        continue;
      }
      ++at;
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) return at;
    }
    return at;
  }
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
         !is_blank(text[at])) {
    ++at;
  }
  return at;
}

std::vector<JsonMember> json_members(std::string_view text) {
  std::vector<JsonMember> members;
  const std::size_t at = skip_json_blanks(text, 0);
  if (at < text.size() && text[at] == '{') {
    json_members_at(text, at, members, [text](std::string_view, std::size_t value) {
      return skip_json_value(text, value);
    });
  }
  return members;
}

std::vector<std::string_view> json_elements(std::string_view text) {
  std::vector<std::string_view> elements;
  const std::size_t at = skip_json_blanks(text, 0);
  if (at < text.size() && text[at] == '[') {
    json_elements_at(text, at, [&](std::size_t element) {
      const std::size_t end = skip_json_value(text, element);
      elements.push_back(text.substr(element, end - element));
      return end;
    });
  }
  return elements;
}

char json_kind(std::string_view text) {
  const std::size_t at = skip_json_blanks(text, 0);
  return at < text.size() ? text[at] : '\0';
}

std::string json_string_value(std::string_view literal) {
  if (literal.size() >= 2 && literal.find('\\') == std::string_view::npos) {
    return std::string(literal.substr(1, literal.size() - 2));
  }
  auto decoded = nlohmann::json::parse(literal, nullptr, false);
  return decoded.is_string() ? decoded.get<std::string>() : std::string();
}

}  // namespace kelmo
