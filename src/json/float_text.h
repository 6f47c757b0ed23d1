// The two ways this program writes a 64-bit float as text. Both use the shortest digits that
// read back as the same float; they differ in where the decimal point and exponent go.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelmo {

// The JSON form: "3.0" for whole numbers, "0.001" down to 1e-5, exponent form past 16 integer
// digits or below 1e-5 ("1e16", "1.5e-7", "-2e300"), "-0.0" for negative zero. Not finite
// values have no JSON form; the caller writes null for them.
std::string json_float_text(double value);
void append_json_float(std::string& out, double value);

// The form used in messages about a value found: plain decimal digits, never an exponent,
// always with a fraction ("12.0", "10000000000000000.0", "0.0000001"); "NaN", "inf", "-inf"
// for values that are not finite.
std::string plain_float_text(double value);

// The float that the JSON number `token` reads as, as the parser reads it: strtod in the "C"
// locale, rounding to nearest, underflowing to a tiny or zero float; none when it overflows.
std::optional<double> read_json_float(std::string_view token);

}  // namespace kelmo
