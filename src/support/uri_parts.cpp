/*
 * Cuts a URI from left to right into views of the caller's text. split_uri takes the scheme first,
 * then an authority if "//" follows, and leaves the rest up to '?' or '#' as the path; host_of
 * narrows the authority to its host. Nothing is copied or refused.
 */
#include "support/uri_parts.h"

#include "support/ascii.h"

namespace kelmo {

namespace {

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme_name(std::string_view text) {
  if (text.empty() || !ascii::is_alpha(text[0])) return false;
  for (char c : text) {
    if (!ascii::is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The last '@' ends the user information, and brackets stay: "u@[::1]:80" gives "[::1]".
std::string_view host_of(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

UriParts split_uri(std::string_view uri) {
  UriParts parts;
  std::string_view rest = uri;
  // "localhost:80/x" gives scheme "localhost" and path "80/x".
  if (const auto colon = rest.find(':');
      colon != std::string_view::npos && is_scheme_name(rest.substr(0, colon))) {
    parts.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    const std::string_view host = host_of(rest.substr(0, end));
    if (!host.empty()) parts.host = host;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  parts.path = rest.substr(0, rest.find_first_of("?#"));
  return parts;
}

}  // namespace kelmo
