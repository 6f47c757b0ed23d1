/*
 * Checks the ascii helpers against <cctype> for all 256 byte values, then their comparisons that
 * ignore case. The reference table is filled while the program still runs in the "C" locale and is
 * used again after the switch to Turkish, so the second pass compares with answers that the new
 * locale cannot have changed.
 */
#include "support/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/turkish_locale.h"

namespace kelmo {
namespace {

// What <cctype> answers for a byte in the "C" locale: the behaviour ascii keeps in every locale.
struct CBehaviour {
  bool upper, lower, alpha, digit, alnum, space;
  char lowered;
};

std::vector<CBehaviour> c_locale_behaviour() {
  std::vector<CBehaviour> all;
  // Counting in int keeps the argument within 0 to 255, which <cctype> requires, and makes each
  // entry's index its byte value.
  for (int b = 0; b < 256; ++b) {
    all.push_back(CBehaviour{std::isupper(b) != 0, std::islower(b) != 0, std::isalpha(b) != 0,
                             std::isdigit(b) != 0, std::isalnum(b) != 0, std::isspace(b) != 0,
                             static_cast<char>(std::tolower(b))});
  }
  return all;
}

void expect_c_behaviour(const std::vector<CBehaviour>& reference, const char* where) {
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 128 up become negative here, so the helpers must cope with
    // those as well; the table is still indexed by b.
    const char c = static_cast<char>(b);
    const CBehaviour& want = reference[static_cast<std::size_t>(b)];
    SCOPED_TRACE(std::string(where) + ", byte " + std::to_string(b));
    EXPECT_EQ(ascii::is_upper(c), want.upper);
    EXPECT_EQ(ascii::is_lower(c), want.lower);
    EXPECT_EQ(ascii::is_alpha(c), want.alpha);
    EXPECT_EQ(ascii::is_digit(c), want.digit);
    EXPECT_EQ(ascii::is_alnum(c), want.alnum);
    EXPECT_EQ(ascii::is_space(c), want.space);
    EXPECT_EQ(ascii::to_lower(c), want.lowered);
  }
}

TEST(Ascii, AnswersForEveryByteAsTheCLocaleDoesInAnyLocale) {
  const auto reference = c_locale_behaviour();  // the test program runs in "C"
  expect_c_behaviour(reference, "C locale");
  testing::TurkishLocale turkish;
  // The skip leaves the test at this point, but a failure in the "C" pass above still counts.
  if (!turkish.active()) GTEST_SKIP() << testing::TurkishLocale::kMissing;
  ASSERT_NE(std::tolower('I'), 'i') << "the locale should show the fault it is here for";
  expect_c_behaviour(reference, "tr_TR.UTF-8");
  EXPECT_EQ(ascii::to_lower("GLib-GIO \xc4\xb0I"), "glib-gio \xc4\xb0i");
}

TEST(Ascii, ComparesWithoutCase) {
  struct Case {
    std::string a, b;
    bool equal, a_starts_with_b;
  };
  const std::vector<Case> cases = {
      {"GIF", "gif", true, true},
      {"Location: /x", "location:", false, true},
      {"locatio", "location:", false, false},
      {"", "", true, true},
      {"x", "", false, true},
      {"\xc4\xb0", "\xc4\xb0", true, true},
      {"\xc4\xb0", "i", false, false},
      {"[", "{", false, false},  // 0x5B and 0x7B differ by the case bit, but are no letters
      {"@", "`", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii::equals_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Equality must hold in both directions, but the prefix check has a direction: "Location: /x"
    // starts with "location:", not the reverse.
    EXPECT_EQ(ascii::equals_ignoring_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(ascii::starts_with_ignoring_case(c.a, c.b), c.a_starts_with_b) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace kelmo
