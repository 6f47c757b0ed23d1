#include "json/object_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kelmo {
namespace {

// The members as "key=value" lines, in the order the object gives them.
std::vector<std::string> listed(const ObjectText& object) {
  std::vector<std::string> out;
  for (const auto& m : object.members()) {
    out.push_back(std::string(m.key) + "=" + std::string(m.value));
  }
  return out;
}

TEST(ObjectText, GivesMembersAsASortedValueHoldsThem) {
  const struct {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {R"({})", {}},
      {R"( { "b" : 1 , "a" : [2, 3] } )", {"a=[2, 3]", "b=1"}},
      // the last of equal keys, also when one is spelled with an escape
      {R"({"a":1,"b":2,"a":3})", {"a=3", "b=2"}},
      {R"({"\u0061":1,"a":2,"b":0,"\u0062":{"x":1}})", {"a=2", "b={\"x\":1}"}},
      // keys by their bytes: a prefix first, upper case before lower, UTF-8 last
      {R"({"ab":1,"a":2,"B":3,"é":4,"":5})", {"=5", "B=3", "a=2", "ab=1", "é=4"}},
  };
  ObjectText object;  // reused, as a list of records reuses it
  for (const auto& c : cases) {
    object.read(c.text);
    EXPECT_EQ(listed(object), c.expected) << c.text;
    const std::size_t open = c.text.find('{');
    EXPECT_EQ(object.read_at(c.text, open, [](std::string_view) { return false; }),
              c.text.rfind('}') + 1)
        << c.text;
    EXPECT_EQ(listed(object), c.expected) << c.text;
  }
}

// Content is put in canonical form where the scan meets it, and found again by where its text
// starts: for the kept one of two equal keys, never for null, never for another member, and not
// when its text is refused (a lone surrogate: the reader of the field then refuses it).
TEST(ObjectText, ReadsContentInTheScanThatFindsIt) {
  const std::string text =
      R"({"content":{"b":1,"a":2},"other":{"d":1},"content":[ 1.50 ],"none":null,"bad":"\ud800"})";
  ObjectText object;
  object.read_at(text, 0, [](std::string_view name) {
    return name == "content" || name == "none" || name == "bad" || name == "missing";
  });
  std::vector<std::string> found;
  for (const auto& m : object.members()) {
    auto raw = object.take_content(m.value.data());
    found.push_back(std::string(m.key) + "=" + (raw ? raw->text() : "-"));
  }
  EXPECT_EQ(found, (std::vector<std::string>{"bad=-", "content=[1.5]", "none=-", "other=-"}));
  const char* first = text.data() + text.find("{\"b\"");
  EXPECT_EQ(object.take_content(first).value_or(RawJson()).text(), R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace kelmo
