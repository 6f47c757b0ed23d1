// The parts of a URI that decide which handler serves a request and what it serves: scheme,
// host and path, taken as the URI writes them (no percent-decoding, no case folding). Ours
// rather than a URL library's, which would normalise exactly what these callers must see.
#pragma once

#include <optional>
#include <string_view>

namespace kelmo {

struct UriParts {
  std::optional<std::string_view> scheme;  // none when the text before ':' is no scheme name
  std::optional<std::string_view> host;    // the authority less user information and port;
                                           // none without an authority or with an empty one
  std::string_view path;                   // without the query and fragment; may be empty
};

// The views point into `uri`.
UriParts split_uri(std::string_view uri);

}  // namespace kelmo
