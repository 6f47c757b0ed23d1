/*
 * Checks how a found value is named in messages: strings are quoted with control characters
 * escaped, integers and booleans show their value, arrays and objects only their kind.
 */
#include "json/reader_messages.h"

#include <gtest/gtest.h>

namespace kelmo {
namespace {

using nlohmann::json;

TEST(ReaderMessages, FoundValuesAreQuotedOnOneLine) {
  EXPECT_EQ(describe_found(json("a\"b\\c\nd\te\x01")), "string \"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(describe_found(json("é ✓")), "string \"é ✓\"");
  EXPECT_EQ(describe_found(json::parse("[1]")), "sequence");
  EXPECT_EQ(describe_found(json::parse("{}")), "map");
  EXPECT_EQ(describe_found(json::parse("-7")), "integer `-7`");
  EXPECT_EQ(describe_found(json::parse("false")), "boolean `false`");
}

}  // namespace
}  // namespace kelmo
