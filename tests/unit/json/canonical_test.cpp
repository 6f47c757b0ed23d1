#include "json/canonical.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "json/text.h"

namespace kelmo {
namespace {

// What the slow path gives: parse into a sorted value, write it; "refused" when the parser
// refuses the text.
std::string parsed_and_written(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return "refused";
  return to_json_text(value);
}

std::string canonical(const std::string& text) {
  auto out = canonical_json(text);
  return out ? *out : "refused";
}

// Each case: the text and its canonical form, which must also be what parsing and writing give.
TEST(CanonicalJson, WritesWhatParsingAndWritingWrite) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      // key order and white space
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {" { \"type\" : \"doc\" ,\n\t\"attrs\":{\"z\":[ ],\"id\":\"x\"} ,\"content\":[] }\r\n",
       R"({"attrs":{"id":"x","z":[]},"content":[],"type":"doc"})"},
      {R"({"a":1,"B":2,"_":3,"é":4,"ab":5,"":6})", R"({"":6,"B":2,"_":3,"a":1,"ab":5,"é":4})"},
      // a repeated key keeps its last value, at the place of its sorted key
      {R"({"k":1,"a":0,"k":{"x":2}})", R"({"a":0,"k":{"x":2}})"},
      {R"({"k":1,"k":2,"k":3})", R"({"k":3})"},
      // keys compare by their bytes once unescaped
      {R"({"\u0062":1,"a\n":2,"a":3,"\"":4})", R"({"\"":4,"a":3,"a\n":2,"b":1})"},
      // strings: escapes written the writer's way
      {R"(["\/\u0041\u00e9\ud83d\ude00","\u001f\u007f","tab\there","\b\f\n\r\t\\\""])",
       "[\"/Aé😀\",\"\\u001f\x7f\",\"tab\\there\",\"\\b\\f\\n\\r\\t\\\\\\\"\"]"},
      {R"("\u0000")", R"("\u0000")"},
      // numbers
      {"[0,-0,12,-12,1.0,1.50,1e2,1E-2,-0.0,1e16,123456789012345678]",
       "[0,0,12,-12,1.0,1.5,100.0,0.01,-0.0,1e16,123456789012345678]"},
      {"[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
       "[18446744073709551615,1.8446744073709552e19,-9223372036854775808,"
       "-9.223372036854776e18]"},
      {"[1e-400]", "[0.0]"},
      // scalars at the top
      {"null", "null"},
      {" true ", "true"},
      {"\"text\"", "\"text\""},
      {"3", "3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.text), c.expected) << c.text;
    EXPECT_EQ(parsed_and_written(c.text), c.expected) << c.text;
    EXPECT_TRUE(valid_json(c.text)) << c.text;
  }
}

// The window's toolkit switches the process to the user's locale; numbers are still read with
// a decimal point. The test needs a locale whose decimal point is a comma (scripts/bootstrap
// makes de_DE.UTF-8).
TEST(CanonicalJson, ReadsNumbersTheSameInAnyLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous != nullptr ? previous : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    GTEST_SKIP() << "no de_DE.UTF-8 locale on this machine";
  }
  const std::string read = canonical(R"({"x":1.5,"y":-2.25e3,"z":[0.1]})");
  const std::string parsed = parsed_and_written(R"({"x":1.5})");
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(read, R"({"x":1.5,"y":-2250.0,"z":[0.1]})");
  EXPECT_EQ(parsed, R"({"x":1.5})");
}

// Text the parser refuses is refused, with the place where it goes wrong, and nothing else.
TEST(CanonicalJson, RefusesWhatTheParserRefuses) {
  const std::string cases[] = {
      "",
      " ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "[1 2]",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "1e400",
      "-1e400",
      "tru",
      "nul",
      "[true false]",
      "\"unterminated",
      "\"bad \\x escape\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\ud800\\u0041\"",
      "\"\\udc00\"",
      "\"raw \x01 control\"",
      std::string("\"nul \0 inside\"", 14),
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xe2\x82\"",
      "\"\xf4\x90\x80\x80\"",
      "{} {}",
      "[1] x",
  };
  for (const auto& text : cases) {
    EXPECT_EQ(parsed_and_written(text), "refused") << text;
    auto out = canonical_json(text);
    ASSERT_FALSE(out.has_value()) << text;
    EXPECT_TRUE(out.error().message.starts_with("invalid JSON at byte ")) << out.error().message;
    EXPECT_FALSE(valid_json(text)) << text;
  }
  EXPECT_EQ(canonical_json("[1,]").error().message, "invalid JSON at byte 3");
}

TEST(CanonicalJson, LimitsNesting) {
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  EXPECT_EQ(canonical(nested(MAX_JSON_DEPTH)), nested(MAX_JSON_DEPTH));
  auto deep = canonical_json(nested(MAX_JSON_DEPTH + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "JSON nested deeper than 512 levels");
  EXPECT_FALSE(valid_json(nested(MAX_JSON_DEPTH + 1)));
  // Objects count as arrays do; a limit may be given.
  EXPECT_TRUE(canonical_json(R"({"a":{"b":[]}})", 3).has_value());
  EXPECT_EQ(canonical_json(R"({"a":{"b":[]}})", 2).error().message,
            "JSON nested deeper than 2 levels");
  // Far past the limit the reader stops at it rather than recursing on.
  EXPECT_FALSE(valid_json(nested(1'000'000)));
}

// Strings are read eight bytes at a time: a byte that ends or breaks a run of plain text must be
// seen at every offset of a word, and in the bytes after the last whole word.
TEST(CanonicalJson, SeesEveryStopInAStringAtEveryOffset) {
  const std::string stops[] = {"\\\"", "\\n", "\\u00e9", "é",   "😀",
                               "\"",   "\x01", "\xff",    "\x7f"};
  for (std::size_t before = 0; before < 20; ++before) {
    for (std::size_t after : {0u, 1u, 7u, 8u, 9u}) {
      for (const auto& stop : stops) {
        const std::string text =
            "[\"" + std::string(before, 'a') + stop + std::string(after, 'b') + "\",1]";
        EXPECT_EQ(canonical(text), parsed_and_written(text)) << text;
        EXPECT_EQ(valid_json(text), parsed_and_written(text) != "refused") << text;
      }
    }
  }
}

// The check that takes text as it stands finds the stops of strings sixty-four bytes at a time: a
// stop just before, on and after the edge of such a block, in a string that crosses one or ends in
// the text's last and partial block, must get the writer's answer, in values and in keys, in text
// checked before or not, and where the value starts further into a longer text.
TEST(CanonicalJson, TakesAsItStandsWhereverAStopFallsInABlock) {
  const std::string stops[] = {"",   "\\", "\"",     "\\n", "\\\"", "\\u00e9", "é",
                               "😀", "\x7f", "\x01", "\xff", "\xe2\x82", "\xf0\x9f\x98"};
  for (std::size_t before = 54; before < 134; ++before) {
    for (std::size_t after : {0u, 1u, 62u, 63u, 64u, 65u}) {
      for (const auto& stop : stops) {
        const std::string plain = std::string(before, 'a') + stop + std::string(after, 'b');
        // The string alone ends the text: its closing quote is the last byte of a block.
        std::vector<std::string> texts = {"[\"" + plain + "\",1]", "\"" + plain + "\""};
        // Keys with an escape are left to the writer even when canonical.
        if (stop.find('\\') == std::string::npos) texts.push_back("{\"" + plain + "\":1}");
        for (const auto& text : texts) {
          const bool as_it_stands = parsed_and_written(text) == text;
          EXPECT_EQ(is_canonical_json(text), as_it_stands) << text;
          if (valid_json(text)) {
            EXPECT_EQ(checked_canonical_value_end(text, 0) == text.size(), as_it_stands) << text;
          }
          EXPECT_EQ(canonical_value_end("x" + text + ",0", 1) == text.size() + 1, as_it_stands)
              << text;
        }
      }
    }
  }
}

// Members are put in order by moving the largest once and the others through a buffer: where
// the largest stands, and repeated keys that shrink the object, must not matter.
TEST(CanonicalJson, SortsWhereverTheLargestMemberStands) {
  const std::string big = "{\"z\":\"" + std::string(300, 'x') + "\",\"y\":[1,2,{\"b\":1,\"a\":2}]}";
  const std::string cases[] = {
      "{\"c\":" + big + ",\"b\":1,\"a\":2}",
      "{\"c\":1,\"b\":" + big + ",\"a\":2}",
      "{\"c\":1,\"b\":2,\"a\":" + big + "}",
      "{\"b\":" + big + ",\"a\":1,\"b\":2}",
      "{\"b\":1,\"a\":2,\"b\":" + big + ",\"a\":3}",
      "{\"k\":" + big + ",\"k\":{\"k\":" + big + "},\"a\":[" + big + "]}",
  };
  for (const auto& text : cases) EXPECT_EQ(canonical(text), parsed_and_written(text)) << text;
}

// Random documents with their keys in any order, some repeated, white space and escapes here
// and there. The seed is fixed so that a failure repeats.
class RandomDocuments {
 public:
  std::string next() { return value(0); }

 private:
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_() % n); }

  std::string value(int depth) {
    switch (depth > 4 ? pick(4) : pick(7)) {
      case 0:
        return "\"" + strings_[pick(strings_.size())] + "\"";
      case 1:
        return std::to_string(static_cast<int>(pick(2000)) - 1000);
      case 2:
        return pick(2) != 0 ? "1.5e3" : "-0.25";
      case 3:
        return pick(2) != 0 ? "true" : "null";
      case 4:
      case 5: {
        std::string out = "{";
        const std::size_t count = pick(6);
        for (std::size_t i = 0; i < count; ++i) {
          if (i > 0) out += pick(3) == 0 ? " , " : ",";
          out += "\"" + keys_[pick(keys_.size())] + "\"" + (pick(3) == 0 ? " : " : ":");
          out += value(depth + 1);
        }
        return out + "}";
      }
      default: {
        std::string out = "[";
        const std::size_t count = pick(5);
        for (std::size_t i = 0; i < count; ++i) {
          if (i > 0) out += ",";
          out += value(depth + 1);
        }
        return out + "]";
      }
    }
  }

  std::mt19937 random_{20261217};
  const std::vector<std::string> keys_ = {"type", "attrs", "content", "text",     "marks",
                                          "id",   "a",     "b",       "é",        "k\\n",
                                          "",     "typeface", "ty"};
  const std::vector<std::string> strings_ = {
      "plain", "", "with \\\"quotes\\\"", "tab\\there", "\\u00e9t\\u00e9", "😀 emoji",
      std::string(40, 'x'), "a/b\\/c"};
};

// Random documents: the canonical text must be what parsing and writing give.
TEST(CanonicalJson, WritesWhatParsingAndWritingWriteForRandomDocuments) {
  RandomDocuments documents;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = documents.next();
    ASSERT_EQ(canonical(text), parsed_and_written(text)) << text;
  }
}

// Text the checking pass has accepted is written without checking it again, and must come out
// exactly as the checking writer writes it: text already canonical (copied as it stands), text
// that departs from its canonical form only deep inside, after a run that is kept, or in a key,
// and the random documents.
TEST(CanonicalJson, WritesCheckedTextAsItWritesTextItChecks) {
  std::vector<std::string> texts = {
      R"({"a":[1,{"b":"x\"y\n","c":null}],"b":true})",
      R"({"a":[1,2,{"c":1,"b":2}],"b":"x"})",
      R"({"a":"x\/y","b":"\u00e9\u001F","c":[1.50,-0,2]})",
      R"({"a":1,"k\n":{"z":1,"y":2},"k\t":3,"b":2})",
      R"({"b":"\ud83d\ude00","a":{"b":1,"a":1,"b":[ 3 ]}})",
      "{\"a\":\"\xc3\xa9\x7f\",\"b\":[\"" + std::string(100, 'x') + "\"]}",
      "[18446744073709551616,\"\\u0000\"]",
  };
  RandomDocuments documents;
  for (int i = 0; i < 3000; ++i) texts.push_back(documents.next());
  for (const auto& text : texts) {
    ASSERT_TRUE(valid_json(text)) << text;
    const auto checked = canonical_checked_json(text);
    ASSERT_TRUE(checked) << text;
    ASSERT_EQ(*checked, canonical(text)) << text;
    // The same value read where it stands inside a longer text.
    const std::string outer = "[" + text + " ,0]";
    std::size_t end = 0;
    const auto inner = canonical_checked_json_at(outer, 1, end);
    ASSERT_TRUE(inner) << text;
    EXPECT_EQ(*inner, *checked) << text;
    EXPECT_EQ(outer.substr(end), " ,0]") << text;
  }
}

// Text is taken as it stands only when it is exactly what the writer would write; anything
// else, JSON or not, is left to the writer. A canonical text that the check leaves to the writer
// (one with a \u escape or an escaped key) only costs time, so the random documents' canonical
// forms must pass when they hold no escape.
TEST(CanonicalJson, TakesAsItStandsOnlyItsOwnCanonicalForm) {
  const struct {
    std::string text;
    bool as_it_stands;
  } cases[] = {
      {R"({"attrs":{"id":"p-1","level":2},"content":[{"text":"a\"b\n","type":"text"}]})", true},
      {R"({"":1,"B":2,"_":3,"a":[true,false,null],"ab":"é😀"})", true},
      {"[0,-12,18446744073709551615,-9223372036854775808,1.5,-0.0,1e16,0.01,1.5e-7]", true},
      {R"("\b\f\n\r\t\\\"")", true},
      {"{}", true},
      {"[[],{}]", true},
      {"3", true},
      // what the writer writes otherwise
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a\n":1})", false},
      {"[1, 2]", false},
      {" []", false},
      {"[] ", false},
      {"[-0]", false},
      {"[1.50]", false},
      {"[1E2]", false},
      {"[1e+16]", false},
      {"[18446744073709551616]", false},
      {"[-9223372036854775809]", false},
      {R"(["a\/b"])", false},
      {R"(["\u0041"])", false},
      // not JSON at all
      {"", false},
      {"[1,]", false},
      {"[01]", false},
      {"[1e400]", false},
      {"\"raw \x01 control\"", false},
      {"\"\xff\"", false},
      {"\"\xed\xa0\x80\"", false},
      {"\"unterminated", false},
      {"[1] [2]", false},
      {std::string("[1]\0", 4), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_canonical_json(c.text), c.as_it_stands) << c.text;
    // Text checked before gets the same answer without its strings being looked at again.
    if (valid_json(c.text)) {
      EXPECT_EQ(checked_canonical_value_end(c.text, 0) == c.text.size(), c.as_it_stands)
          << c.text;
    }
    if (c.as_it_stands) {
      EXPECT_EQ(canonical(c.text), c.text) << c.text;
    }
  }
  // The limit counts levels as the writer does.
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  EXPECT_TRUE(is_canonical_json(nested(MAX_JSON_DEPTH)));
  EXPECT_FALSE(is_canonical_json(nested(MAX_JSON_DEPTH + 1)));
  EXPECT_FALSE(is_canonical_json(nested(1'000'000)));
  EXPECT_FALSE(is_canonical_json(R"({"a":{"b":[]}})", 2));
  // A value inside a longer text ends where its text ends.
  EXPECT_EQ(canonical_value_end(R"(x{"a":[1,"]"]},0)", 1), 14u);
  EXPECT_EQ(canonical_value_end(R"(x{"a":[1,"]"]},0)", 6), 13u);
  EXPECT_EQ(canonical_value_end(R"(x{"b":1,"a":2})", 1), std::nullopt);
  EXPECT_EQ(canonical_value_end("[1]", 4), std::nullopt);

  RandomDocuments documents;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = documents.next();
    const std::string written = canonical(text);
    if (is_canonical_json(text)) {
      ASSERT_EQ(written, text);
    }
    if (written != "refused") {
      if (written.find('\\') == std::string::npos) {
        ASSERT_TRUE(is_canonical_json(written)) << written;
      }
    }
  }
}

// The checking pass notes the members of a top-level object and of its object members, as views
// into the text; nothing for other shapes.
TEST(CanonicalJson, OutlinesTheTopObject) {
  JsonOutline outline;
  const std::string text = R"( {"id":7, "args" : {"a":[1,{"x":2}],"b":"t"}, "id":"x", "n":{}} )";
  ASSERT_TRUE(valid_json(text, MAX_JSON_DEPTH, outline));
  ASSERT_EQ(outline.members.size(), 4u);
  ASSERT_EQ(outline.inner.size(), 4u);
  EXPECT_EQ(outline.members[1].key, R"("args")");
  EXPECT_EQ(outline.members[1].value, R"({"a":[1,{"x":2}],"b":"t"})");
  EXPECT_EQ(outline.members[2].value, R"("x")");
  ASSERT_EQ(outline.inner[1].size(), 2u);
  EXPECT_EQ(outline.inner[1][0].key, R"("a")");
  EXPECT_EQ(outline.inner[1][0].value, R"([1,{"x":2}])");
  EXPECT_EQ(outline.inner[1][1].value, R"("t")");
  EXPECT_TRUE(outline.inner[0].empty());
  EXPECT_TRUE(outline.inner[3].empty());

  ASSERT_TRUE(valid_json(R"([{"a":{"b":1}}])", MAX_JSON_DEPTH, outline));
  EXPECT_TRUE(outline.members.empty());
  EXPECT_TRUE(outline.inner.empty());
  EXPECT_FALSE(valid_json(R"({"a":1,})", MAX_JSON_DEPTH, outline));
}

}  // namespace
}  // namespace kelmo
