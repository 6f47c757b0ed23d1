#include "oauth/commands.h"

#include <fmt/format.h>

#include "shell/opener.h"
#include "shell/runtime.h"

namespace kelmo::oauth {

namespace {

// Providers name a path segment of the redirect address, so only plain lower-case names pass.
bool is_valid_provider(const std::string& provider) {
  if (provider.empty()) return false;
  for (char c : provider) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> oauth_loopback_redirect_uri(const std::string& provider) {
  if (!is_valid_provider(provider)) return fail("unsupported OAuth provider: {}", provider);
  return fmt::format("http://{}:{}/auth/callback/{}", OAUTH_LOOPBACK_HOST, OAUTH_LOOPBACK_PORT,
                     provider);
}

Deferred<records::OAuthRedirectResult> oauth_loopback_authorize_with(const shell::AppHandle& app,
                                                                     const std::string& auth_url,
                                                                     ListenerOptions options) {
  // Checked before anything is bound or opened: the browser never gets a plain-http page
  // that could hand the code to whoever sits on the path.
  if (!auth_url.starts_with("https://")) {
    return Deferred<records::OAuthRedirectResult>::ready(fail("authorization URL must be https"));
  }
  return {[app, auth_url, options](RedirectCompletion done) {
    listen_for_redirect(
        shell::runtime_executor(app), [&] { return shell::open_in_browser(app, auth_url); },
        options, std::move(done));
  }};
}

Deferred<records::OAuthRedirectResult> oauth_loopback_authorize(const shell::AppHandle& app,
                                                                const std::string& auth_url) {
  return oauth_loopback_authorize_with(app, auth_url, ListenerOptions{});
}

}  // namespace kelmo::oauth
