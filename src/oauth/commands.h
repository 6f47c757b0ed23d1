// Browser sign-in through a loopback redirect.
#pragma once

#include <string>

#include "oauth/loopback_listener.h"
#include "records/oauth_records.h"
#include "shell/app.h"
#include "support/deferred.h"
#include "support/result.h"

namespace kelmo::oauth {

// "http://127.0.0.1:44567/auth/callback/{provider}"; the provider must be non-empty lower-case
// ASCII letters and digits.
Result<std::string> oauth_loopback_redirect_uri(const std::string& provider);

// Runs as a task on the async runtime: opens `auth_url` (https only) in the default browser and
// answers what the browser's redirect to the loopback listener carried. `state` comes back as
// it arrived: the front end compares it with the value it sent.
Deferred<records::OAuthRedirectResult> oauth_loopback_authorize(const shell::AppHandle& app,
                                                                const std::string& auth_url);
// The same with another deadline (tests).
Deferred<records::OAuthRedirectResult> oauth_loopback_authorize_with(const shell::AppHandle& app,
                                                                     const std::string& auth_url,
                                                                     ListenerOptions options);

}  // namespace kelmo::oauth
