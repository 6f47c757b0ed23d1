/*
 * Runs one table of addresses through normalize_http_url and compares what comes back, a
 * cleaned-up URL or an error text. The table is walked twice in one process, under the C locale
 * and then under a Turkish one, and both walks expect the same answers. Its rows cover stripped
 * blanks and control bytes, slashes, percent-encoding, absent hosts and texts with other schemes.
 */
#include "support/url_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/turkish_locale.h"

namespace kelmo {
namespace {

// The same reading in any locale: a window start switches the process to the user's.
TEST(NormalizeHttpUrl, ReadsAddressesAsThePagesUrlParserDoesInAnyLocale) {
  struct Case {
    std::string input;
    std::string normalized;  // or "error: " and the failure
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080\n", "http://127.0.0.1:8080"},
      {"\x01\x1f http://a.example/x \t\r\n", "http://a.example/x"},
      {"http://a.ex\tample/pa\nth\r", "http://a.example/path"},
      {"http:a.example:81/v1", "http://a.example:81/v1"},
      {"https:/a.example", "https://a.example"},
      {"HTTP:\\\\a.example\\v1\\x", "http://a.example/v1/x"},
      {"http:///a.example", "http://a.example"},
      {"http://a.example/my api/?q=a b#f g", "http://a.example/my%20api/?q=a%20b#f%20g"},
      {"http://a.example/\"<>`{}\x7f/\xc3\xa9", "http://a.example/%22%3C%3E%60%7B%7D%7F/%C3%A9"},
      {"http://a.example/%20already", "http://a.example/%20already"},
      {"http://user:pw@a.example/", "http://user:pw@a.example/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      // No host: refused before anything is looked up.
      {"http://", "error: invalid URL: No host part in the URL"},
      {"http:", "error: invalid URL: No host part in the URL"},
      {" https:/// ", "error: invalid URL: No host part in the URL"},
      {"http://user@/x", "error: invalid URL: No host part in the URL"},
      {"http://:8080", "error: invalid URL: No host part in the URL"},
      {"http://?q", "error: invalid URL: No host part in the URL"},
      // Not ours to read: only stripped, for the client to refuse.
      {" not a url\n", "not a url"},
      {"localhost:8080/x", "localhost:8080/x"},
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"ftp://a.example/x y", "ftp://a.example/x y"},
      {"HTTPI://a.example/x y", "HTTPI://a.example/x y"},
      {"\xc4\xb0http://a.example/x y", "\xc4\xb0http://a.example/x y"},  // a dotted capital I first
  };
  auto check = [&cases](const char* where) {
    for (const auto& c : cases) {
      auto normalized = normalize_http_url(c.input);
      // Both outcomes become one string, so a row that should fail also catches an unexpected
      // success, and the other way round.
      EXPECT_EQ(normalized ? *normalized : "error: " + normalized.error().message, c.normalized)
          << where << ": " << c.input;
    }
  };
  check("C locale");
  testing::TurkishLocale turkish;
  // The C locale pass has already run when this returns, so its failures still count where the
  // locale is absent.
  if (!turkish.active()) GTEST_SKIP() << testing::TurkishLocale::kMissing;
  check("tr_TR.UTF-8");
}

}  // namespace
}  // namespace kelmo
