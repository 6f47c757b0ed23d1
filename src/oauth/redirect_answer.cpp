/*
 * Builds the small HTML page that ends the browser's part of the sign-in and wraps it in a
 * complete HTTP/1.1 answer. Only whether `error` is set chooses the wording; no text from the
 * redirect itself is copied into the page.
 */
#include "oauth/redirect_answer.h"

#include <fmt/format.h>

namespace kelmo::oauth {

namespace {

// Handed to fmt as an argument and not as part of the format string, so its single braces need no
// doubling.
constexpr std::string_view kStyle =
    "body{font-family:system-ui,-apple-system,Segoe UI,sans-serif;background:#fafaf9;color:#1c1917;"
    "display:flex;align-items:center;justify-content:center;min-height:100vh;margin:0}"
    "main{text-align:center;padding:2rem}h1{font-size:1.25rem;margin:0 0 .5rem}"
    "p{color:#57534e;font-size:.875rem;margin:0}"
    "@media(prefers-color-scheme:dark){body{background:#1c1917;color:#fafaf9}p{color:#a8a29e}}";

}  // namespace

std::string redirect_page(const records::OAuthRedirectResult& result) {
  // Both texts are constants with nothing to escape.
  const bool completed = !result.error.has_value();
  const std::string_view heading = completed ? "You are signed in" : "Sign-in was not completed";
  const std::string_view message = completed ? "You can close this tab and go back to Kelmo."
                                             : "You can close this tab and try again in Kelmo.";
  return fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Kelmo</title>"
      "<style>{}</style></head><body><main><h1>{}</h1><p>{}</p></main></body></html>",
      kStyle, heading, message);
}

std::string redirect_page_answer(const records::OAuthRedirectResult& result) {
  const std::string page = redirect_page(result);
  // Content-Length has to be the page's length in bytes, which is what size() gives, so the page
  // is built in full before the headers.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

}  // namespace kelmo::oauth
