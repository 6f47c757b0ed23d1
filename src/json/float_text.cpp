// Our own float formatting: the shortest round-trip digits come from std::to_chars, but the
// layout of those digits (where ".0" and exponents appear) must match what the front end and
// the stored JSON text already use, which neither the standard library nor nlohmann writes.
#include "json/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string_view>

namespace kelmo {

namespace {

// A finite, non-zero float as its shortest digits d1 d2 ... dn and the decimal exponent `point`
// such that the value is 0.d1d2...dn x 10^point (so `point` is where the decimal point falls).
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

ShortestDigits shortest_digits(double value) {
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always hold a scientific double
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  ShortestDigits out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  out.point = exponent + 1;
  return out;
}

}  // namespace

void append_json_float(std::string& out, double value) {
  if (value == 0.0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const ShortestDigits d = shortest_digits(value);
  if (d.negative) out.push_back('-');
  const int length = static_cast<int>(d.digits.size());
  const int point = d.point;
  if (point >= length && point <= 16) {
    // Whole number with at most 16 digits: 1234e7 -> 12340000000.0
    out += d.digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // 1234e-2 -> 12.34
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else {
    // 1e30, 1.234e33, 1e-7
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
}

std::string json_float_text(double value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

std::string plain_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  const ShortestDigits d = shortest_digits(value);
  std::string out;
  if (d.negative) out.push_back('-');
  const int length = static_cast<int>(d.digits.size());
  if (d.point >= length) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - length), '0');
    out += ".0";
  } else if (d.point > 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  }
  return out;
}

std::optional<double> read_json_float(std::string_view token) {
  // The "C" locale, made once and kept for the process: the window's toolkit switches the
  // process to the user's locale, where the decimal point may be a comma and plain strtod would
  // read "1.5" as 1.
  static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  const std::string digits(token);
  const double value = c_locale != static_cast<locale_t>(0)
                           ? ::strtod_l(digits.c_str(), nullptr, c_locale)
                           : std::strtod(digits.c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace kelmo
