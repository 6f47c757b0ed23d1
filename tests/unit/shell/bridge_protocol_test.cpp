// The request and answer messages that both backends of the command bridge speak.
#include "shell/bridge_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelmo::shell::Answer;
using kelmo::shell::ojson;
using kelmo::shell::parse_request;
using kelmo::shell::RawBytes;

TEST(BridgeProtocol, TurnsRequestsIntoCalls) {
  auto greet = parse_request(R"({"id":7,"cmd":"greet","args":{"name":"Ada"}})");
  ASSERT_EQ(greet.error, "");
  EXPECT_EQ(greet.id, 7);
  EXPECT_EQ(greet.call.name, "greet");
  EXPECT_EQ(std::get<nlohmann::json>(greet.call.payload), (nlohmann::json{{"name", "Ada"}}));

  auto no_args = parse_request(R"({"cmd":"list"})");
  ASSERT_EQ(no_args.error, "");
  EXPECT_TRUE(no_args.id.is_null());
  EXPECT_EQ(std::get<nlohmann::json>(no_args.call.payload), nlohmann::json::object());

  auto bytes = parse_request(R"({"id":"x","cmd":"upload","bytes":"AAEC/w=="})");
  ASSERT_EQ(bytes.error, "");
  EXPECT_EQ(std::get<RawBytes>(bytes.call.payload).bytes, std::string("\x00\x01\x02\xff", 4));
}

TEST(BridgeProtocol, AnswersMalformedRequestsWithTheirId) {
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"{", R"({"id":null,"err":"malformed request: the line is not valid JSON"})"},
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
  EXPECT_EQ(kelmo::shell::answer_text(1, Answer{true, ojson{{"b", 1}, {"a", 3.0}}}),
            R"({"id":1,"ok":{"b":1,"a":3.0}})");
  EXPECT_EQ(kelmo::shell::answer_text("k", Answer{true, nullptr}), R"({"id":"k","ok":null})");
  EXPECT_EQ(kelmo::shell::answer_text(nullptr, Answer{false, "Command x not found"}),
            R"({"id":null,"err":"Command x not found"})");
}

}  // namespace
