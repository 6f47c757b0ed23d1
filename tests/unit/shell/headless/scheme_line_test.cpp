// The headless bridge's scheme line: how it is read, which handler it reaches, and its answer.
#include "shell/headless/scheme_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelmo {
namespace {

using shell::ojson;
using shell::headless::parse_scheme_line;
using shell::headless::scheme_answer_text;
using shell::headless::scheme_for_uri;

// Both the reader and the lookup are given this list; a URI in the localhost form is matched
// against these names.
const std::vector<std::string> kSchemes = {"kelmo-local", "kelmo-app"};

TEST(SchemeLine, ReadsTheRequestWithItsDefaults) {
  // An empty `error` means the line was read, so it is asserted before the other fields are looked
  // at. Without a method the request is a GET, and absent headers and body come out empty.
  auto minimal = parse_scheme_line(
      ojson::parse(R"({"id":1,"scheme":{"uri":"kelmo-local://localhost/f1"}})"), kSchemes);
  ASSERT_EQ(minimal.error, "");
  EXPECT_EQ(minimal.id, 1);
  EXPECT_EQ(minimal.scheme, "kelmo-local");
  EXPECT_EQ(minimal.request.method, "GET");
  EXPECT_TRUE(minimal.request.headers.empty());
  EXPECT_EQ(minimal.request.body, "");

  // The id may be text as well as a number. The https form names its handler in the host, so
  // `kelmo-local.localhost` gives `kelmo-local`, not `https`.
  auto full = parse_scheme_line(ojson::parse(R"({"id":"x","scheme":{
      "uri":"https://kelmo-local.localhost/f1","method":"POST",
      "headers":{"Range":"bytes=0-1","Accept":"*/*"},"body":"AAEC/w=="}})"),
                                kSchemes);
  ASSERT_EQ(full.error, "");
  EXPECT_EQ(full.scheme, "kelmo-local");
  EXPECT_EQ(full.request.method, "POST");
  // Compared as a list of pairs, so the order of the line counts: sorted by name, Accept would
  // come before Range.
  EXPECT_EQ(full.request.headers, (std::vector<std::pair<std::string, std::string>>{
                                      {"Range", "bytes=0-1"}, {"Accept", "*/*"}}));
  // The length is given because the first byte is zero; without it the expected string would end
  // there and be empty.
  EXPECT_EQ(full.request.body, std::string("\x00\x01\x02\xff", 4));
}

TEST(SchemeLine, AnswersMalformedLinesWithTheirReason) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Each line is valid JSON, so what is refused is its shape. The reason comes back in `error` and
  // names the field at fault. The last case has a usable scheme object and is still refused,
  // because `cmd` stands beside it.
  const std::vector<Case> cases = {
      {R"({"scheme":"kelmo-local://localhost/f1"})",
       "malformed request: \"scheme\" must be an object"},
      {R"({"scheme":{}})", "malformed request: \"scheme.uri\" must be a string"},
      {R"({"scheme":{"uri":7}})", "malformed request: \"scheme.uri\" must be a string"},
      {R"({"scheme":{"uri":"a:b","method":1}})",
       "malformed request: \"scheme.method\" must be a string"},
      {R"({"scheme":{"uri":"a:b","headers":{"A":1}}})",
       "malformed request: \"scheme.headers\" must be an object of strings"},
      {R"({"scheme":{"uri":"a:b","headers":["A"]}})",
       "malformed request: \"scheme.headers\" must be an object of strings"},
      {R"({"scheme":{"uri":"a:b","body":"not base64"}})",
       "malformed request: \"scheme.body\" must be standard base64 text"},
      {R"({"cmd":"greet","scheme":{"uri":"a:b"}})",
       "malformed request: give \"cmd\" or \"scheme\", not both"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_scheme_line(ojson::parse(c.line), kSchemes).error, c.error) << c.line;
  }
}

TEST(SchemeLine, GoesToTheHandlerOfTheUrisScheme) {
  // The host must be a known name followed by exactly `.localhost`. With `.example` after it, or
  // with an unknown name before it, the URI keeps its own scheme, `https`. Text without a scheme
  // gives an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kelmo-local://localhost/f1", "kelmo-local"},
      {"kelmo-app://localhost/index.html", "kelmo-app"},
      {"http://kelmo-local.localhost/f1", "kelmo-local"},
      {"https://kelmo-app.localhost/", "kelmo-app"},
      {"https://other.localhost/", "https"},
      {"https://kelmo-local.localhost.example/", "https"},
      {"no scheme here", ""},
  };
  for (const auto& [uri, scheme] : cases) EXPECT_EQ(scheme_for_uri(uri, kSchemes), scheme) << uri;
}

TEST(SchemeLine, AnswersWithTheHandlersHeadersInOrder) {
  // The hex escape ends before `P`, which is no hex digit, so the body is four bytes: 89, 50, 4E
  // and 47. The first is not valid UTF-8 on its own, so the body can't stand in JSON as plain text
  // and goes out as base64.
  shell::SchemeResponse response{
      200, {{"Content-Type", "image/png"}, {"Access-Control-Allow-Origin", "*"}}, "\x89PNG"};
  // Compared as exact text, so the order of the keys is part of the answer: Content-Type stays
  // ahead of Access-Control-Allow-Origin, as the handler gave them.
  EXPECT_EQ(scheme_answer_text(7, response),
            R"({"id":7,"status":200,"headers":{"Content-Type":"image/png",)"
            R"("Access-Control-Allow-Origin":"*"},"body":"iVBORw=="})");
}

}  // namespace
}  // namespace kelmo
