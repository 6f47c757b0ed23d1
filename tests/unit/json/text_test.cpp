/*
 * Pins down the exact text the program writes for JSON values. Floats come first, in a JSON form
 * that may use an exponent and a plain form that never does in these cases. Whole values follow,
 * where to_json_text must use that JSON float form at any depth and otherwise match nlohmann's own
 * output byte for byte. The last test goes the other way, from stored text to a value, and writes
 * the value again to compare it.
 */
#include "json/text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "json/depth.h"
#include "json/float_text.h"

namespace kelmo {
namespace {

struct FloatCase {
  double value;
  const char* json;   // as every JSON text of the program writes it
  const char* plain;  // as messages name a found value
};

TEST(FloatText, JsonAndPlainForms) {
  const FloatCase cases[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {3.0, "3.0", "3.0"},
      {-3.0, "-3.0", "-3.0"},
      {1.5, "1.5", "1.5"},
      {12.0, "12.0", "12.0"},
      {100.0, "100.0", "100.0"},
      {0.1, "0.1", "0.1"},
      {0.3, "0.3", "0.3"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {123456.789, "123456.789", "123456.789"},
      // Whole numbers keep ".0" up to 16 digits, then switch to exponent form.
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {1e16, "1e16", "10000000000000000.0"},
      {1.5e16, "1.5e16", "15000000000000000.0"},
      {12345678901234567.0, "1.2345678901234568e16", "12345678901234568.0"},
      {1234567890123.4567, "1234567890123.4568", "1234567890123.4568"},
      {1e21, "1e21", "1000000000000000000000.0"},
      {1e300, "1e300", nullptr},
      {-2e300, "-2e300", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e308", nullptr},
      // Small numbers: plain down to 1e-5, exponent form below.
      {0.001234, "0.001234", "0.001234"},
      {1e-5, "0.00001", "0.00001"},
      {1.5e-5, "0.000015", "0.000015"},
      {1e-6, "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {-2.5e-10, "-2.5e-10", "-0.00000000025"},
      {5e-324, "5e-324", nullptr},
      {18446744073709551616.0, "1.8446744073709552e19", "18446744073709552000.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_float_text(c.value), c.json) << c.json;
    // A null plain form means that only the JSON form is checked for that value.
    if (c.plain != nullptr) {
      EXPECT_EQ(plain_float_text(c.value), c.plain) << c.json;
    }
  }
}

TEST(FloatText, PlainFormOfValuesThatAreNotFinite) {
  EXPECT_EQ(plain_float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(plain_float_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(plain_float_text(-std::numeric_limits<double>::infinity()), "-inf");
}

// from_chars takes a decimal point whatever the locale and rounds to the nearest double, so
// equality here means that the digits written are enough to identify the value.
TEST(FloatText, EveryJsonFormReadsBackAsTheSameFloat) {
  for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e16, 1e-7, 6.02214076e23, 4.9e-324,
                   123456789012345680.0, 0.000123456789}) {
    const std::string text = json_float_text(v);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, v) << text;
  }
}

// Integers must stay integers: 2 gets no ".0", and 18446744073709551615, the largest unsigned
// 64-bit value, keeps all its digits. Keys come out sorted because nlohmann::json stores them so.
TEST(JsonText, WritesFloatsInOurFormAtEveryDepth) {
  const auto value = nlohmann::json::parse(
      R"({"b":[1.0,2,1e16,{"z":0.5,"a":-0.0}],"a":3.0,"c":1e-7,"d":18446744073709551615,"e":-5})");
  EXPECT_EQ(
      to_json_text(value),
      R"({"a":3.0,"b":[1.0,2,1e16,{"a":-0.0,"z":0.5}],"c":1e-7,"d":18446744073709551615,"e":-5})");
}

TEST(JsonText, OrderedValuesKeepTheirKeyOrder) {
  nlohmann::ordered_json value;
  value["zeta"] = 2.0;
  value["alpha"] = nlohmann::ordered_json::array({1.5, true, nullptr});
  value["mid"] = "x";
  EXPECT_EQ(to_json_text(value), R"({"zeta":2.0,"alpha":[1.5,true,null],"mid":"x"})");
}

// JSON has no spelling for NaN or infinity, so the names the plain form gives them can't be used
// here.
TEST(JsonText, FloatsThatAreNotFiniteAreNull) {
  nlohmann::ordered_json value = nlohmann::ordered_json::array(
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()});
  EXPECT_EQ(to_json_text(value), "[null,null]");
}

// Only quotes, backslashes and bytes below 0x20 are escaped; 0x7f, the slash and "é" pass through
// as they are. Keys follow the same rules as values.
TEST(JsonText, EscapesStringsAndKeys) {
  nlohmann::json value;
  value["k\"ey\n"] = std::string("a\"b\\c\n\t\x01\x7f/é");
  EXPECT_EQ(to_json_text(value), "{\"k\\\"ey\\n\":\"a\\\"b\\\\c\\n\\t\\u0001\x7f/é\"}");
}

// The stray byte becomes U+FFFD, the three bytes EF BF BD. nlohmann's dump throws on such a string
// unless told otherwise.
TEST(JsonText, InvalidUtf8IsReplacedNotThrown) {
  nlohmann::json value = std::string("ok\xff");
  EXPECT_EQ(to_json_text(value), "\"ok\xEF\xBF\xBD\"");
}

// Apart from floats, the text must be exactly what nlohmann writes: stored content written by
// earlier versions and the front end's expectations rest on it.
TEST(JsonText, EverythingButFloatsIsWrittenAsNlohmannWritesIt) {
  std::string every_byte_below_space;
  for (char c = 0; c < 0x20; ++c) every_byte_below_space.push_back(c);
  const std::string strings[] = {"",
                                 every_byte_below_space,
                                 "quote \" backslash \\ slash / del \x7f",
                                 "é ☃ 😀 \xF4\x8F\xBF\xBF",
                                 "bad \xC0\x80 overlong",
                                 "bad \xED\xA0\x80 surrogate",
                                 "cut \xE2\x98",
                                 "\xFF\xFE leading"};
  nlohmann::json value = nlohmann::json::array();
  // Each string goes in as an object with that string as both key and value, so both ways of
  // writing it are compared.
  for (const auto& text : strings) value.push_back({{text, text}});
  value.push_back({std::numeric_limits<std::int64_t>::min(),
                   std::numeric_limits<std::int64_t>::max(),
                   std::numeric_limits<std::uint64_t>::max(), 0, true, false, nullptr});
  const auto replaced = nlohmann::json::error_handler_t::replace;
  // The arguments ask for compact text with non-ASCII characters left as they are and invalid
  // UTF-8 replaced.
  EXPECT_EQ(to_json_text(value), value.dump(-1, ' ', false, replaced));
  // The ordered type takes over the same members, so the writer is checked for both value types.
  const nlohmann::ordered_json ordered = value;
  EXPECT_EQ(to_json_text(ordered), ordered.dump(-1, ' ', false, replaced));
}

TEST(JsonText, EmptyContainers) {
  EXPECT_EQ(to_json_text(nlohmann::json::object()), "{}");
  EXPECT_EQ(to_json_text(nlohmann::json::array()), "[]");
  EXPECT_EQ(to_json_text(nlohmann::json()), "null");
}

// Any complete JSON value is kept, scalars and null included. Everything else gives an empty
// object, even text that starts well: "{} trailing" is refused as a whole.
TEST(JsonText, StoredTextReadsAsItsValueOrAsAnEmptyObject) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":1,"a":[2]})", R"({"a":[2],"b":1})"},
      {" \n[1, 2.5]\t ", "[1,2.5]"},
      {"null", "null"},
      {"\"text\"", "\"text\""},
      {"false", "false"},
      {"", "{}"},
      {"not json", "{}"},
      {"{} trailing", "{}"},
      {"[1, 2", "{}"},
      {"{\"a\":\"\xC0\x80\"}", "{}"},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(to_json_text(parse_json_or_empty_object(text)), value) << text;
  }
}

}  // namespace
}  // namespace kelmo
