// What the loopback listener writes back to the browser: a bare not-found for requests that
// carry no sign-in result (a favicon, a stray probe), and a small page that sends the user back
// to the application once the redirect arrived.
#pragma once

#include <string>
#include <string_view>

#include "records/oauth_records.h"

namespace kelmo::oauth {

inline constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The HTML page for the result: "You are signed in" without an error, "Sign-in was not
// completed" with one.
std::string redirect_page(const records::OAuthRedirectResult& result);

// The whole HTTP answer that carries redirect_page(result).
std::string redirect_page_answer(const records::OAuthRedirectResult& result);

}  // namespace kelmo::oauth
