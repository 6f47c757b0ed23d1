// The check that stored content is already in its canonical form, so that it can go into an
// answer as it stands. It is the one pass over a page's text on the way out, so it reads by
// pointer, with no writing and no bookkeeping for the writer; it gives up at the first byte the
// writer would write otherwise, and the writer (canonical.cpp) then reads the text in full.
#include <charconv>
#include <cstdint>

#include "json/canonical.h"
#include "json/float_text.h"
#include "json/string_scan.h"

namespace kelmo {

namespace {

// When kChecked the text has been through valid_json already (the checking pass over the request
// it came in), so its strings are not looked at for control characters or UTF-8 again.
//
// Each reader takes the position of its value's first byte and returns the position just past the
// value, or nullptr where the text is not what the writer writes. The position is passed along
// rather than kept in the object, so that it stays in a register across the readers.
template <bool kChecked>
class CanonicalCheck {
 public:
  CanonicalCheck(std::string_view text, std::size_t max_depth)
      : text_(text), end_(text.data() + text.size()), max_depth_(max_depth), stops_(text) {}

  std::optional<std::size_t> value_end(std::size_t at) {
    if (at > text_.size()) return std::nullopt;
    const char* past = value(text_.data() + at, 0);
    if (past == nullptr) return std::nullopt;
    return static_cast<std::size_t>(past - text_.data());
  }

 private:
  const char* value(const char* p, std::size_t depth) {
    if (p == end_) return nullptr;
    switch (*p) {
      case '{':
        return object(p, depth + 1);
      case '[':
        return array(p, depth + 1);
      case '"':
        return string<true>(p);
      case 't':
        return word(p, "true");
      case 'f':
        return word(p, "false");
      case 'n':
        return word(p, "null");
      default:
        return number(p);
    }
  }

  // A value inside an array or object: most are strings, which are read here without going
  // through the dispatch of value(), whose jump the processor mostly mispredicts.
  [[gnu::always_inline]] const char* inner_value(const char* p, std::size_t level) {
    if (p != end_ && *p == '"') return string<true>(p);
    return value(p, level);
  }

  const char* word(const char* p, std::string_view w) const {
    if (static_cast<std::size_t>(end_ - p) < w.size() || std::string_view(p, w.size()) != w) {
      return nullptr;
    }
    return p + w.size();
  }

  // After a member or an element at `p`: past the ',' when another follows, past `close` when
  // the list ends there (`closed` set), nullptr otherwise.
  [[gnu::always_inline]] const char* next(const char* p, char close, bool& closed) const {
    if (p == nullptr || p == end_) return nullptr;
    const char c = *p;
    closed = c == close;
    return closed || c == ',' ? p + 1 : nullptr;
  }

  const char* array(const char* p, std::size_t level) {
    if (level > max_depth_) return nullptr;
    ++p;
    if (p != end_ && *p == ']') return p + 1;
    bool closed = false;
    while (true) {
      p = next(inner_value(p, level), ']', closed);
      if (p == nullptr || closed) return p;
    }
  }

  // Keys in strictly ascending order of their bytes, none with an escape (so that the order of
  // their literals is the order of their bytes) and none given twice.
  const char* object(const char* p, std::size_t level) {
    if (level > max_depth_) return nullptr;
    ++p;
    if (p != end_ && *p == '}') return p + 1;
    std::string_view previous;
    bool first = true;
    bool closed = false;
    while (true) {
      if (p == end_ || *p != '"') return nullptr;
      const char* key = p + 1;
      p = string<false>(p);
      if (p == nullptr) return nullptr;
      const std::string_view bytes(key, static_cast<std::size_t>(p - 1 - key));
      if (!first && !json_key_less(previous, bytes)) return nullptr;
      previous = bytes;
      first = false;
      if (p == end_ || *p != ':') return nullptr;
      p = next(inner_value(p + 1, level), '}', closed);
      if (p == nullptr || closed) return p;
    }
  }

  // The writer's escapes are \" \\ \b \f \n \r \t and \u00XX for other control characters;
  // \u is left to the writer, which checks its hex digits and surrogates.
  template <bool kEscapes>
  [[gnu::always_inline]] const char* string(const char* p) {
    const char* data = text_.data();
    std::size_t at = static_cast<std::size_t>(p - data) + 1;
    while (true) {
      at = stops_.next(at);
      if (at >= text_.size()) [[unlikely]] return nullptr;
      const auto c = static_cast<unsigned char>(data[at]);
      if (c == '"') [[likely]] break;
      if (c == '\\') {
        if (!kEscapes || at + 1 >= text_.size()) return nullptr;
        switch (data[at + 1]) {
          case '"':
          case '\\':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            at += 2;
            continue;
          default:
            return nullptr;
        }
      }
      if (c < 0x80) return nullptr;  // a control character
      const std::size_t length = json_detail::utf8_length(text_, at);
      if (length == 0) return nullptr;
      at += length;
    }
    return data + at + 1;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // An integer within 64 bits as its digits ("-0" is written "0"); any other number as the
  // writer writes the float it reads as.
  const char* number(const char* p) {
    const char* start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end_ || !is_digit(*p)) return nullptr;
    const bool zero = *p == '0';
    ++p;
    if (!zero) {
      while (p != end_ && is_digit(*p)) ++p;
    }
    bool is_float = false;
    if (p != end_ && *p == '.') {
      const char* fraction = ++p;
      while (p != end_ && is_digit(*p)) ++p;
      if (p == fraction) return nullptr;
      is_float = true;
    }
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end_ && (*p == '+' || *p == '-')) ++p;
      const char* exponent = p;
      while (p != end_ && is_digit(*p)) ++p;
      if (p == exponent) return nullptr;
      is_float = true;
    }
    const std::string_view token(start, static_cast<std::size_t>(p - start));
    if (!is_float) {
      if (negative) {
        std::int64_t n = 0;
        if (std::from_chars(start, p, n).ec == std::errc()) return n != 0 ? p : nullptr;
      } else {
        // Nineteen digits always fit.
        if (token.size() <= 19) return p;
        std::uint64_t n = 0;
        if (std::from_chars(start, p, n).ec == std::errc()) return p;
      }
    }
    const std::optional<double> read = read_json_float(token);
    if (!read) return nullptr;
    float_text_.clear();
    append_json_float(float_text_, *read);
    return float_text_ == token ? p : nullptr;
  }

  std::string_view text_;
  const char* end_;
  std::size_t max_depth_;
  json_detail::StringStops<!kChecked> stops_;
  std::string float_text_;
};

}  // namespace

std::optional<std::size_t> canonical_value_end(std::string_view text, std::size_t at,
                                               std::size_t max_depth) {
  return CanonicalCheck<false>(text, max_depth).value_end(at);
}

std::optional<std::size_t> checked_canonical_value_end(std::string_view text, std::size_t at) {
  return CanonicalCheck<true>(text, MAX_JSON_DEPTH).value_end(at);
}

bool is_canonical_json(std::string_view text, std::size_t max_depth) {
  return canonical_value_end(text, 0, max_depth) == text.size();
}

}  // namespace kelmo
