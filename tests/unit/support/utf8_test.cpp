#include "support/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmo {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

struct Case {
  std::string text;
  std::string lossy;                 // U+FFFD written as "?" for readability
  std::optional<std::string> error;  // utf8_error
};

std::string with_replacements(std::string text) {
  std::string out;
  for (char c : text) out += c == '?' ? kReplacement : std::string(1, c);
  return out;
}

TEST(Utf8, FaultsAreReportedAndEachBrokenCharacterReadsAsOneReplacement) {
  const Case cases[] = {
      {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"", "", std::nullopt},
      {"a\x80"
       "b",
       "a?b", "invalid utf-8 sequence of 1 bytes from index 1"},
      // Overlong forms and bytes that start nothing: one replacement per byte.
      {"\xC0\x80", "??", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF\xFE", "??", "invalid utf-8 sequence of 1 bytes from index 0"},
      // A character that breaks off: its valid prefix is one replacement.
      {"\xE2\x82"
       "A",
       "?A", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"x\xF0\x9F\x98", "x?", "incomplete utf-8 byte sequence from index 1"},
      // A surrogate and a code point past U+10FFFF fail at their second byte.
      {"\xED\xA0\x80", "???", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "????", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.text), with_replacements(c.lossy)) << c.lossy;
    EXPECT_EQ(utf8_error(c.text), c.error) << c.lossy;
  }
}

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
