#include "support/utf8.h"

#include <gtest/gtest.h>

namespace kelmo {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalBadSequenceWithOneReplacementCharacter) {
  const std::string replacement = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"https://h/ä€😀", "https://h/ä€😀"},
      {"a\xFF"
       "b",
       "a" + replacement + "b"},
      {"\xC0\xAF", replacement + replacement},  // an overlong form: two lone bytes
      {"\xE2\x82", replacement},                // cut short at the end
      {"\xE2\x82"
       "x",
       replacement + "x"},  // cut short before a character
      {"\xF0\x9F\x98"
       "\xF0\x9F\x98\x80",
       replacement + "😀"},
      {"\xED\xA0\x80", replacement + replacement + replacement},  // a UTF-16 surrogate
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(utf8_lossy(text), expected);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(text)));
  }
}

}  // namespace
}  // namespace kelmo
