#include "support/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmo {
namespace {

TEST(WhiteSpace, TrimRemovesUnicodeWhiteSpaceAtBothEndsAndNothingElse) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {" \t\n\r\v\f http://a \t", "http://a"},
      // NO-BREAK SPACE, IDEOGRAPHIC SPACE, LINE SEPARATOR and NEXT LINE are white space.
      {"\u00A0\u3000http://a\u2028\u0085", "http://a"},
      // A zero-width space and a control character are not; inner blanks stay.
      {"\u200Bhttp://a\u200B", "\u200Bhttp://a\u200B"},
      {"\x1Fhttp://a b\x1F", "\x1Fhttp://a b\x1F"},
      {" \u00A0 ", ""},
      {"", ""},
      // A byte that starts no character ends the trim there.
      {" \xFF ", "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace kelmo
