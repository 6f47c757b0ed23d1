// Browser sign-in through a loopback redirect.
#pragma once

#include <cstdint>
#include <string>

#include "records/oauth_records.h"
#include "shell/app.h"
#include "support/result.h"

namespace kelmo::oauth {

inline constexpr const char* OAUTH_LOOPBACK_HOST = "127.0.0.1";
inline constexpr std::uint16_t OAUTH_LOOPBACK_PORT = 44567;

// "http://127.0.0.1:44567/auth/callback/{provider}"; the provider must be non-empty lower-case
// ASCII letters and digits.
Result<std::string> oauth_loopback_redirect_uri(const std::string& provider);
// Runs as a task on the async runtime: waits for the browser's redirect to the loopback
// listener and answers what it carried.
Result<records::OAuthRedirectResult> oauth_loopback_authorize(const shell::AppHandle& app,
                                                              const std::string& auth_url);

}  // namespace kelmo::oauth
