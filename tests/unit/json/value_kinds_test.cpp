/*
 * Checks that a JSON number is read as a signed or unsigned 32-bit or a signed 64-bit integer only
 * when that type can hold it. Every literal is parsed and read once per type, and the outcome,
 * value or error message, is flattened to one string, so successes and exact error texts are
 * compared the same way.
 */
#include "json/value_kinds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kelmo {
namespace {

using nlohmann::json;

// The value read, or the reader's text.
template <class T>
std::string read_text(const char* value) {
  auto read = read_value<T>(json::parse(value));
  if (!read) return "err: " + read.error().message;
  return "ok: " + std::to_string(*read);
}

TEST(ValueKinds, IntegersAreTakenOnlyWhenTheyFitTheKind) {
  struct Case {
    const char* value;
    std::string as_i32, as_u32, as_i64;
  };
  // 4294967295 is 2^32 - 1, the largest u32. 9223372036854775808 is 2^63, one past the largest
  // i64; the parser holds it as unsigned, so an unchecked cast to i64 would make it negative.
  const Case cases[] = {
      {"-3", "ok: -3", "err: invalid value: integer `-3`, expected u32", "ok: -3"},
      {"4294967295", "err: invalid value: integer `4294967295`, expected i32", "ok: 4294967295",
       "ok: 4294967295"},
      {"9223372036854775808", "err: invalid value: integer `9223372036854775808`, expected i32",
       "err: invalid value: integer `9223372036854775808`, expected u32",
       "err: invalid value: integer `9223372036854775808`, expected i64"},
      {"2.5", "err: invalid type: floating point `2.5`, expected i32",
       "err: invalid type: floating point `2.5`, expected u32",
       "err: invalid type: floating point `2.5`, expected i64"},
      {"null", "err: invalid type: null, expected i32", "err: invalid type: null, expected u32",
       "err: invalid type: null, expected i64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_text<std::int32_t>(c.value), c.as_i32) << c.value;
    EXPECT_EQ(read_text<std::uint32_t>(c.value), c.as_u32) << c.value;
    EXPECT_EQ(read_text<std::int64_t>(c.value), c.as_i64) << c.value;
  }
}

}  // namespace
}  // namespace kelmo
