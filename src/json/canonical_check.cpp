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
template <bool kChecked>
class CanonicalCheck {
 public:
  CanonicalCheck(std::string_view text, std::size_t max_depth)
      : text_(text), end_(text.data() + text.size()), max_depth_(max_depth), stops_(text) {}

  std::optional<std::size_t> value_end(std::size_t at) {
    if (at > text_.size()) return std::nullopt;
    p_ = text_.data() + at;
    if (!value(0)) return std::nullopt;
    return static_cast<std::size_t>(p_ - text_.data());
  }

 private:
  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return string<true>();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  // A value inside an array or object: most are strings, which are read here without going
  // through the dispatch of value(), whose jump the processor mostly mispredicts.
  [[gnu::always_inline]] bool inner_value(std::size_t level) {
    if (p_ != end_ && *p_ == '"') return string<true>();
    return value(level);
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  // After a member or an element: true past a ',' (another follows), false otherwise, with
  // `closed` set when `close` ended the list.
  bool next(char close, bool& closed) {
    if (p_ == end_) return false;
    const char c = *p_++;
    closed = c == close;
    return c == ',';
  }

  bool array(std::size_t level) {
    if (level > max_depth_) return false;
    ++p_;
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    bool closed = false;
    do {
      if (!inner_value(level)) return false;
    } while (next(']', closed));
    return closed;
  }

  // Keys in strictly ascending order of their bytes, none with an escape (so that the order of
  // their literals is the order of their bytes) and none given twice.
  bool object(std::size_t level) {
    if (level > max_depth_) return false;
    ++p_;
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    std::string_view previous;
    bool first = true;
    bool closed = false;
    do {
      if (p_ == end_ || *p_ != '"') return false;
      const char* key = p_ + 1;
      if (!string<false>()) return false;
      const std::string_view bytes(key, static_cast<std::size_t>(p_ - 1 - key));
      if (!first && !json_key_less(previous, bytes)) return false;
      previous = bytes;
      first = false;
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!inner_value(level)) return false;
    } while (next('}', closed));
    return closed;
  }

  // The writer's escapes are \" \\ \b \f \n \r \t and \u00XX for other control characters;
  // \u is left to the writer, which checks its hex digits and surrogates.
  template <bool kEscapes>
  [[gnu::always_inline]] bool string() {
    const char* data = text_.data();
    std::size_t at = static_cast<std::size_t>(p_ - data) + 1;
    while (true) {
      at = stops_.next(at);
      if (at >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(data[at]);
      if (c == '"') break;
      if (c == '\\') {
        if (!kEscapes || at + 1 >= text_.size()) return false;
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
            return false;
        }
      }
      if (c < 0x80) return false;  // a control character
      const std::size_t length = json_detail::utf8_length(text_, at);
      if (length == 0) return false;
      at += length;
    }
    p_ = data + at + 1;
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // An integer within 64 bits as its digits ("-0" is written "0"); any other number as the
  // writer writes the float it reads as.
  bool number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    const bool zero = *p_ == '0';
    ++p_;
    if (!zero) {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      const char* fraction = ++p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ == fraction) return false;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* exponent = p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ == exponent) return false;
      is_float = true;
    }
    const std::string_view token(start, static_cast<std::size_t>(p_ - start));
    if (!is_float) {
      if (negative) {
        std::int64_t n = 0;
        if (std::from_chars(start, p_, n).ec == std::errc()) return n != 0;
      } else {
        // Nineteen digits always fit.
        if (token.size() <= 19) return true;
        std::uint64_t n = 0;
        if (std::from_chars(start, p_, n).ec == std::errc()) return true;
      }
    }
    const std::optional<double> read = read_json_float(token);
    if (!read) return false;
    float_text_.clear();
    append_json_float(float_text_, *read);
    return float_text_ == token;
  }

  std::string_view text_;
  const char* p_ = nullptr;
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
