// The base64 of the command boundary: canonical standard base64, and the texts that say why a
// text is refused.
#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmo {
namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"A", "QQ=="},        {"AB", "QUI="},
      {"ABC", "QUJD"}, {"ABCD", "QUJDRA=="}, {std::string("\xff\x00\xfe", 3), "/wD+"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64::encode(bytes), text);
    auto decoded = base64::decode_checked(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64, NamesTheFirstFault) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A byte outside the alphabet, wherever it is; a trailing odd one is named first.
      {"QU!D", "Invalid symbol 33, offset 2."},
      {"QU!DQUJD", "Invalid symbol 33, offset 2."},
      {"aGVs bG8=", "Invalid symbol 32, offset 4."},
      {"QUJD\n", "Invalid symbol 10, offset 4."},
      {"!UJD\n", "Invalid symbol 10, offset 4."},
      // '=' where no padding can be.
      {"QQ==QUJD", "Invalid symbol 61, offset 2."},
      {"QQ=A", "Invalid symbol 61, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"QUJDQ=", "Invalid symbol 61, offset 5."},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      // One symbol alone cannot hold a byte.
      {"Q", "Invalid input length: 1"},
      {"QUJDQ", "Invalid input length: 5"},
      // Padding missing, short or too long.
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"aGVsbG8", "Invalid padding"},
      // Bits beyond the last byte.
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QUJDQR==", "Invalid last symbol 82, offset 5."},
  };
  for (const auto& c : cases) {
    auto decoded = base64::decode_checked(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().message, c.error) << c.text;
    EXPECT_FALSE(base64::decode(c.text)) << c.text;
  }
}

TEST(Base64, DecodesLargeTextWhole) {
  std::string bytes;
  for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>(i * 7));
  auto decoded = base64::decode_checked(base64::encode(bytes));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes);
}

}  // namespace
}  // namespace kelmo
