#include "oauth/redirect_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelmo::oauth {
namespace {

using Value = std::optional<std::string>;

struct RequestCase {
  std::string request;
  Value code;
  Value state;
  Value error;
};

TEST(ParseRedirectRequest, ReadsCodeStateAndErrorFromTheTargetQuery) {
  const std::string big_tail(9000, 'x');
  const RequestCase cases[] = {
      {"GET /auth/callback/google?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "abc",
       "xyz", std::nullopt},
      {"GET /auth/callback/google?error=access_denied&state=s1 HTTP/1.1\r\n\r\n", std::nullopt,
       "s1", "access_denied"},
      {"GET /cb?code=c&error=e HTTP/1.1\r\n\r\n", "c", std::nullopt, "e"},
      // Neither the method nor the path is looked at.
      {"POST /any/where?code=p HTTP/1.1\r\n\r\n", "p", std::nullopt, std::nullopt},
      {"BREW ?code=q\r\n\r\n", "q", std::nullopt, std::nullopt},
      // Runs of blanks and tabs split the line like one blank; leading blanks are no piece.
      {"GET \t  /x?code=t\t\tHTTP/1.1\r\n\r\n", "t", std::nullopt, std::nullopt},
      {"  GET /x?code=lead HTTP/1.1\r\n", "lead", std::nullopt, std::nullopt},
      // Unicode white space splits too (U+3000 and U+00A0).
      {"GET\xE3\x80\x80/x?code=wide\xC2\xA0HTTP/1.1\r\n", "wide", std::nullopt, std::nullopt},
      // Only the first line matters; a missing line feed leaves the whole text as the line.
      {"GET /x?state=only HTTP/1.1\r\nX: /y?code=later\r\n\r\n", std::nullopt, "only",
       std::nullopt},
      {"GET /x?code=nofeed", "nofeed", std::nullopt, std::nullopt},
      {"GET /x?code=cr\r", "cr", std::nullopt, std::nullopt},
      {"GET /x?code=big HTTP/1.1" + big_tail, "big", std::nullopt, std::nullopt},
      // Keys are exact, later pieces win, a piece without '=' is an empty value.
      {"GET /x?CODE=1&Code=2&code HTTP/1.1\r\n", "", std::nullopt, std::nullopt},
      {"GET /x?code=1&code=2&&=z&state=a=b HTTP/1.1\r\n", "2", "a=b", std::nullopt},
      {"GET /x?code%3D=1 HTTP/1.1\r\n", std::nullopt, std::nullopt, std::nullopt},
      // Only the text after the first '?' is the query.
      {"GET /x?y?code=1 HTTP/1.1\r\n", std::nullopt, std::nullopt, std::nullopt},
      {"GET /x?a=1?code=2&code=3 HTTP/1.1\r\n", "3", std::nullopt, std::nullopt},
      // No request target, no query, nothing at all.
      {"GET\r\n\r\n", std::nullopt, std::nullopt, std::nullopt},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", std::nullopt, std::nullopt, std::nullopt},
      {"\r\nGET /x?code=1 HTTP/1.1\r\n", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {std::string("\0\xff\xfe garbage", 11), std::nullopt, std::nullopt, std::nullopt},
      // Bytes that are not UTF-8 read as U+FFFD, in the line and in decoded values.
      {"GET /x?code=a\xff"
       "b&state=%C3%28 HTTP/1.1\r\n",
       "a\xEF\xBF\xBD"
       "b",
       "\xEF\xBF\xBD(", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_redirect_request(c.request);
    EXPECT_EQ(parsed.code, c.code) << c.request.substr(0, 80);
    EXPECT_EQ(parsed.state, c.state) << c.request.substr(0, 80);
    EXPECT_EQ(parsed.error, c.error) << c.request.substr(0, 80);
  }
}

TEST(PercentDecodeQueryValue, DecodesPlusAndHexPairsAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%2Bb+c", "a+b c"},
      {"%4", "%4"},
      {"%", "%"},
      {"%zz", "%zz"},
      {"%4g%41", "%4gA"},
      {"%%41", "%A"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"%E2%82", "\xEF\xBF\xBD"},
      {"%FF%41",
       "\xEF\xBF\xBD"
       "A"},
      {"%00", std::string(1, '\0')},
      {"++", "  "},
      {"", ""},
  };
  for (const auto& [value, decoded] : cases) {
    EXPECT_EQ(percent_decode_query_value(value), decoded) << value;
  }
}

}  // namespace
}  // namespace kelmo::oauth
