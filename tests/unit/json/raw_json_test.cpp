#include "json/raw_json.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmo {
namespace {

// A RawJson only ever holds canonical text, whichever way it is made, and an answer carries
// that text byte for byte.
TEST(RawJson, HoldsCanonicalTextWhicheverWayItIsMade) {
  const struct {
    std::string text;
    std::string canonical;  // "refused" when the text is no JSON value
  } cases[] = {
      {R"( {"b":[1.0, 1e2], "a":"\u00e9"} )", R"({"a":"é","b":[1.0,100.0]})"},
      {"null", "null"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"[1,", "refused"},
      {"{} {}", "refused"},
      {"\"\xff\"", "refused"},
  };
  for (const auto& c : cases) {
    auto raw = RawJson::from_text(c.text);
    EXPECT_EQ(raw ? raw->text() : "refused", c.canonical) << c.text;
    if (!raw) continue;
    EXPECT_EQ(RawJson::from_value(nlohmann::json::parse(c.text)), *raw) << c.text;
    nlohmann::ordered_json answer = {{"ok", raw_json_node(*raw)}};
    EXPECT_EQ(to_json_text(answer), R"({"ok":)" + c.canonical + "}") << c.text;
  }
  EXPECT_EQ(RawJson().text(), "null");

  const std::string text = R"([{"b":1, "a":2}, 3])";
  std::size_t end = 0;
  auto inner = RawJson::from_text_at(text, 1, end);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->text(), R"({"a":2,"b":1})");
  EXPECT_EQ(text.substr(end), ", 3]");
}

}  // namespace
}  // namespace kelmo
