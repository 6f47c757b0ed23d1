#include "oauth/commands.h"

#include <fmt/format.h>

#include "support/not_available.h"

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

Result<records::OAuthRedirectResult> oauth_loopback_authorize(const shell::AppHandle&,
                                                              const std::string&) {
  return not_available("oauth_loopback_authorize");
}

}  // namespace kelmo::oauth
