/*
 * Pins the exact bytes sent to the browser at the end of a sign-in: the fixed 404 answer and the
 * HTML page for a redirect. The page is compared as bare HTML first and then inside its HTTP
 * answer. A change of wording or style therefore has to change the expected text and the sizes
 * together.
 */
#include "oauth/redirect_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace kelmo::oauth {
namespace {

using records::OAuthRedirectResult;

TEST(RedirectAnswer, NotFoundIsTheBare64ByteAnswer) {
  EXPECT_EQ(kNotFoundAnswer.size(), 64u);
  EXPECT_EQ(kNotFoundAnswer,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(RedirectAnswer, PageTellsWhetherTheSignInCompleted) {
  const std::string style =
      "<style>body{font-family:system-ui,-apple-system,Segoe UI,sans-serif;background:#fafaf9;"
      "color:#1c1917;display:flex;align-items:center;justify-content:center;min-height:100vh;"
      "margin:0}main{text-align:center;padding:2rem}h1{font-size:1.25rem;margin:0 0 .5rem}"
      "p{color:#57534e;font-size:.875rem;margin:0}@media(prefers-color-scheme:dark){body{"
      "background:#1c1917;color:#fafaf9}p{color:#a8a29e}}</style>";
  const std::string head =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Kelmo</title>" +
      style + "</head>";
  const std::string signed_in =
      head +
      "<body><main><h1>You are signed in</h1><p>You can close this tab and go back to "
      "Kelmo.</p></main></body></html>";
  const std::string not_completed =
      head +
      "<body><main><h1>Sign-in was not completed</h1><p>You can close this tab and try again in "
      "Kelmo.</p></main></body></html>";
  struct Case {
    OAuthRedirectResult result;
    // A reference, so the two page strings above must outlive the table.
    const std::string& page;
    std::size_t size;
  };
  // Presence decides, not the text: an empty code still counts as signed in, and an error wins
  // over a code even when it is empty. The sizes are written out as numbers because Content-Length
  // must match them; the second page is 10 bytes longer, 8 from its heading and 2 from its
  // sentence.
  const Case cases[] = {
      {{"abc", "xyz", std::nullopt}, signed_in, 592},
      {{"", std::nullopt, std::nullopt}, signed_in, 592},
      {{std::nullopt, "s", "access_denied"}, not_completed, 602},
      {{"abc", std::nullopt, ""}, not_completed, 602},
  };
  for (const auto& c : cases) {
    const std::string page = redirect_page(c.result);
    EXPECT_EQ(page, c.page);
    EXPECT_EQ(page.size(), c.size);
    EXPECT_EQ(redirect_page_answer(c.result),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(c.size) +
                  "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + c.page);
  }
}

}  // namespace
}  // namespace kelmo::oauth
