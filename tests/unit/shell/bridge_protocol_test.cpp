// The request and answer messages that both backends of the command bridge speak.
#include "shell/bridge_protocol.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/read.h"
#include "shell/call_arguments.h"

namespace {

using kelmo::shell::Answer;
using kelmo::shell::JsonArgs;
using kelmo::shell::ojson;
using kelmo::shell::parse_request;
using kelmo::shell::RawBytes;

// An id is kept as raw JSON text, not as a value: 7 becomes the string "7". The arguments are kept
// as text too, so the checks compare strings. Payload is a variant; std::get throws, and so fails
// the test, if the other kind was made.
TEST(BridgeProtocol, TurnsRequestsIntoCalls) {
  auto greet = parse_request(R"({"id":7,"cmd":"greet","args":{"name":"Ada"}})");
  ASSERT_EQ(greet.error, "");
  EXPECT_EQ(greet.id, "7");
  EXPECT_EQ(greet.call.name, "greet");
  EXPECT_EQ(std::get<JsonArgs>(greet.call.payload).text(), R"({"name":"Ada"})");

  // What a request leaves out gets a JSON default: a missing id reads "null" and missing args read
  // "{}", so later code can use both as JSON text without a special case.
  auto no_args = parse_request(R"({"cmd":"list"})");
  ASSERT_EQ(no_args.error, "");
  EXPECT_EQ(no_args.id, "null");
  EXPECT_EQ(std::get<JsonArgs>(no_args.call.payload).text(), "{}");

  // "AAEC" decodes to 00 01 02 and "/w==" to ff, four bytes in all. The expected string needs its
  // length spelled out, since the literal begins with a NUL and would otherwise read as empty.
  auto bytes = parse_request(R"({"id":"x","cmd":"upload","bytes":"AAEC/w=="})");
  ASSERT_EQ(bytes.error, "");
  EXPECT_EQ(std::get<RawBytes>(bytes.call.payload).bytes, std::string("\x00\x01\x02\xff", 4));
}

// Arguments are found in the table the checking pass made of the request; what is found must be
// what the parsed arguments hold: the last of a repeated name or of a repeated "args", a name
// spelled with escapes, nothing in arguments that are not an object.
TEST(BridgeProtocol, FindsArgumentsAsTheParsedArgumentsHoldThem) {
  const struct {
    const char* request;
    const char* key;
    // nullopt stands for an argument that is not there. A second "args" replaces the first whole
    // and is not merged with it, so "a" is gone once {"b":"3"} follows {"a":"1"}.
    std::optional<std::string> expected;
  } cases[] = {
      {R"({"cmd":"c","args":{"a":"1","a":"2"}})", "a", "2"},
      {R"({"cmd":"c","args":{"\u0061":"x","b":"y"}})", "a", "x"},
      {R"({"cmd":"c", "args" : { "a" : "1" , "b" : "2" } })", "b", "2"},
      {R"({"cmd":"c","args":{"a":"1"},"args":{"a":"3"}})", "a", "3"},
      {R"({"cmd":"c","args":{"a":"1"},"args":{"b":"3"}})", "a", std::nullopt},
      {R"({"cmd":"c","args":["a"]})", "a", std::nullopt},
      {R"({"cmd":"c","args":{"a":"t\u00e9\n"}})", "a", "t\u00e9\n"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_request(c.request);
    ASSERT_EQ(parsed.error, "") << c.request;
    // Reading into an optional makes an absent argument a success that holds nullopt; an error
    // here would therefore mean a failed read, not a missing name.
    auto read = kelmo::shell::read_argument<std::optional<std::string>>(parsed.call, "c", c.key);
    ASSERT_TRUE(read) << c.request << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.request;
  }
}

TEST(BridgeProtocol, ViewsTheArgumentsInALineItKeepsAndCopiesThemOutOfOneItDoesNot) {
  const std::string request = R"({"id":1,"cmd":"c","args":{"a":"x","b":[2]}})";
  auto line = std::make_shared<std::string>(request);
  // The address is noted before the reset, for the comparison below. It stays valid only because
  // the parsed call shares ownership of the string.
  const std::string* kept = line.get();
  auto viewed = parse_request(*line, line);
  line.reset();  // the call alone holds the line now
  const auto& args = std::get<JsonArgs>(viewed.call.payload);
  EXPECT_EQ(args.text(), R"({"a":"x","b":[2]})");
  // request and the kept line hold the same bytes, so an offset found in one fits the other; here
  // it is 25, just behind "args":. Equal addresses prove that the arguments were viewed in place,
  // not copied.
  EXPECT_EQ(args.text().data(), kept->data() + request.find(R"({"a")"));

  std::string scratch = request;
  auto copied = parse_request(scratch);
  // Overwriting with the same number of spaces leaves the storage where it is, so a call that
  // still viewed scratch would read blanks and fail the checks below instead of touching freed
  // memory.
  scratch.assign(scratch.size(), ' ');
  for (const auto* parsed : {&viewed, &copied}) {
    auto a = kelmo::shell::read_argument<std::string>(parsed->call, "c", "a");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(*a, "x");
    auto b = kelmo::shell::read_argument<std::vector<int>>(parsed->call, "c", "b");
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(*b, std::vector<int>{2});
  }
}

// Arguments are made only through their named constructors: neither a brace list nor a view
// with a literal null keeper compiles, so no arguments view bytes that nothing keeps alive.
template <class Keeper>
concept ViewableWith = requires(std::string_view text, Keeper keeper) {
  JsonArgs::viewing(text, keeper);
};
// An aggregate could be filled by a brace list, which would go around the named constructors and
// pair a view with no keeper.
static_assert(!std::is_aggregate_v<JsonArgs>);
static_assert(!std::is_constructible_v<JsonArgs, std::string, std::nullptr_t>);
static_assert(!std::is_constructible_v<JsonArgs, std::string_view, std::shared_ptr<const void>>);
// The positive case gives the negative one its meaning: without it, a concept that failed for
// every keeper would pass as well.
static_assert(ViewableWith<std::shared_ptr<const void>>);
static_assert(!ViewableWith<std::nullptr_t>);

TEST(BridgeProtocol, ArgumentsOutliveTheTextTheyWereMadeFrom) {
  std::string source = R"({"a":"x"})";
  // A shared_ptr that is null only at run time has the right type, so the compile-time checks
  // above cannot refuse it. viewing() then has to copy the text, as owning() does; the differing
  // data addresses and the unchanged text below show that it did.
  const std::shared_ptr<const void> none;
  auto owned = JsonArgs::owning(source);
  auto viewed_without_keeper = JsonArgs::viewing(source, none);
  source.assign(source.size(), ' ');
  for (const auto* args : {&owned, &viewed_without_keeper}) {
    EXPECT_EQ(args->text(), R"({"a":"x"})");
    EXPECT_NE(args->text().data(), source.data());
    // argument_text gives the argument's JSON text, so the quotes belong to the result.
    EXPECT_EQ(kelmo::shell::argument_text(*args, "a"), R"("x")");
  }
}

TEST(BridgeProtocol, AnswersMalformedRequestsWithTheirId) {
  struct Case {
    // Held as std::string because two cases carry a NUL in the middle; a plain C string would end
    // there and hide the bytes behind it.
    std::string request;
    std::string answer;
  };
  // Text that is not valid JSON is answered with a null id, even where a readable id stands before
  // the NUL. Once the line is a valid object, its own id is echoed whatever else is wrong. "args"
  // and "bytes" exclude each other by being present, even when both are empty, and "AAE" is
  // refused because its base64 padding is missing.
  const std::vector<Case> cases = {
      {"{", R"({"id":null,"err":"malformed request: the line is not valid JSON"})"},
      {std::string(R"({"id":2,"cmd":"a"})") + '\0' + R"({"id":3,"cmd":"b"})",
       R"({"id":null,"err":"malformed request: the line is not valid JSON"})"},
      // Nested past the limit, so that only the parser could read what comes before the NUL.
      {R"({"id":2,"cmd":"a","args":{"x":)" + std::string(600, '[') + std::string(600, ']') + "}}" +
           '\0' + "x",
       R"({"id":null,"err":"malformed request: the line is not valid JSON"})"},
      {"[1]", R"({"id":null,"err":"malformed request: expected a JSON object"})"},
      {R"({"id":3})", R"({"id":3,"err":"malformed request: \"cmd\" must be a string"})"},
      {R"({"id":4,"cmd":5})", R"({"id":4,"err":"malformed request: \"cmd\" must be a string"})"},
      {R"({"id":5,"cmd":"a","args":{},"bytes":""})",
       R"({"id":5,"err":"malformed request: give \"args\" or \"bytes\", not both"})"},
      {R"({"id":6,"cmd":"a","bytes":"AAE"})",
       R"({"id":6,"err":"malformed request: \"bytes\" must be standard base64 text"})"},
      {R"({"id":7,"cmd":"a","bytes":12})",
       R"({"id":7,"err":"malformed request: \"bytes\" must be standard base64 text"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto parsed = parse_request(c.request);
    EXPECT_EQ(parsed.call.name, "");
    EXPECT_EQ(kelmo::shell::malformed_answer_text(parsed), c.answer);
  }
}

TEST(BridgeProtocol, WritesAnswersWithTheValueOrTheErrorAsGiven) {
  // Members keep the order they were inserted in, "b" before "a", and 3.0 stays a floating-point
  // number. The id is pasted in as JSON text, which is why the string id in the next check brings
  // its own quotes.
  EXPECT_EQ(kelmo::shell::answer_text("1", Answer{true, ojson{{"b", 1}, {"a", 3.0}}}),
            R"({"id":1,"ok":{"b":1,"a":3.0}})");
  EXPECT_EQ(kelmo::shell::answer_text(R"("k")", Answer{true, nullptr}), R"({"id":"k","ok":null})");
  EXPECT_EQ(kelmo::shell::answer_text("null", Answer{false, "Command x not found"}),
            R"({"id":null,"err":"Command x not found"})");
}

TEST(BridgeProtocol, EchoesEveryIdAsTheJsonTextItWasSentIn) {
  struct Case {
    std::string request;
    std::string id;
  };
  // The first two ids lie one past the unsigned and one below the signed 64-bit range, so going
  // through a number would lose digits; 1e2 would likewise lose its spelling. In the array id, the
  // "]" inside a string must not end the value, and its inner spaces are kept while those around
  // it are dropped. Only a top-level "id" counts, the last one if repeated, even when spelled with
  // an escape.
  const std::vector<Case> cases = {
      {R"({"id":18446744073709551616,"cmd":"a"})", "18446744073709551616"},
      {R"({"id":-9223372036854775809,"cmd":"a"})", "-9223372036854775809"},
      {R"({"id":1.0,"cmd":"a"})", "1.0"},
      {R"({"id":1e2,"cmd":"a"})", "1e2"},
      {R"({"id":"\u00e9\"","cmd":"a"})", R"("\u00e9\"")"},
      {R"({ "id" : [1, {"a": "]"}] , "cmd":"a"})", R"([1, {"a": "]"}])"},
      {R"({"\u0069d":5,"cmd":"a"})", "5"},
      {R"({"id":1,"id":2,"cmd":"a"})", "2"},
      {R"({"cmd":"a","args":{"id":9},"x":"\"id\":3"})", "null"},
      {R"({"cmd":5,"id":true})", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto parsed = parse_request(c.request);
    // No check that error is empty: the last case has a "cmd" that is no string, and its id must
    // come through all the same.
    EXPECT_EQ(parsed.id, c.id);
    EXPECT_EQ(kelmo::shell::answer_text(parsed.id, Answer{true, "x"}),
              R"({"id":)" + c.id + R"(,"ok":"x"})");
  }
}

// Each level is one array inside another: nested(2) gives "[[]]".
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(BridgeProtocol, RefusesAnArgumentNestedDeeperThanTheLimitBeforeAnyCommandSeesIt) {
  constexpr std::size_t kLimit = kelmo::MAX_JSON_DEPTH;
  struct Case {
    std::string what;
    std::string request;
    std::string error;  // empty: accepted
  };
  // Depth is counted from each argument's own value, so the request object and the args object
  // around it do not use up the limit. For the page, the object itself is one level and its
  // content 512 more, 513 in all; the error names the top-level argument `page`, not the member
  // inside it that is too deep.
  const std::vector<Case> cases = {
      {"an argument at the limit", R"({"id":1,"cmd":"a","args":{"v":)" + nested(kLimit) + "}}", ""},
      {"brackets inside strings do not count",
       R"({"id":1,"cmd":"a","args":{"v":")" + std::string(4 * kLimit, '[') + R"("}})", ""},
      {"one level past it", R"({"id":1,"cmd":"a","args":{"v":)" + nested(kLimit + 1) + "}}",
       "invalid args `v` for command `a`: JSON nested deeper than 512 levels"},
      {"a page whose content is past it",
       R"({"id":1,"cmd":"cache_page","args":{"ok":1,"page":{"id":"p","content":)" + nested(kLimit) +
           "}}}",
       "invalid args `page` for command `cache_page`: JSON nested deeper than 512 levels"},
      {"far past it", R"({"id":1,"cmd":"a","args":{"v":)" + nested(200'000) + "}}",
       "invalid args `v` for command `a`: JSON nested deeper than 512 levels"},
      {"past it outside the arguments", R"({"id":1,"cmd":"a","args":)" + nested(kLimit + 3) + "}",
       "malformed request: JSON nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = parse_request(c.request);
    EXPECT_EQ(parsed.error, c.error);
    // The id survives a refusal, so the error can still be answered to the request that caused it.
    EXPECT_EQ(parsed.id, "1");
    if (c.error.empty()) {
      EXPECT_EQ(parsed.call.name, "a");
    } else {
      // A refused request carries no command name, even though its "cmd" was well formed.
      EXPECT_EQ(parsed.call.name, "");
    }
  }
}

}  // namespace
