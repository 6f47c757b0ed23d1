// The headless bridge's line for a request to one of the application's schemes, so that the
// scheme handlers (kelmo-app, kelmo-local) are driven end to end without a window:
//
// Request: {"id": <any>, "scheme": {"uri": "kelmo-local://localhost/f1", "method": "GET",
//           "headers": {"Name": "value", ...}, "body": "<base64>"}}
//          "method" defaults to GET; "headers" and "body" are optional; "id" is only echoed.
// Answer:  {"id": <id>, "status": 200, "headers": {"Content-Type": "...", ...},
//           "body": "<base64>"}, the headers in the order the handler set them.
//
// The request goes to the handler of the URI's scheme; an http or https URI whose host is
// "{scheme}.localhost" goes to that scheme's handler, as webviews that cannot register schemes
// of their own reach them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/call.h"

namespace kelmo::shell::headless {

// A parsed scheme line; on a malformed one `error` holds the answer's text.
struct SchemeLine {
  ojson id;
  std::string scheme;
  SchemeRequest request;
  std::string error;
};

// Whether a request object is a scheme line rather than a command call.
bool is_scheme_line(const ojson& request);

// `schemes` are the names that have handlers (the application's own scheme among them).
SchemeLine parse_scheme_line(const ojson& request, const std::vector<std::string>& schemes);

// The scheme whose handler serves `uri` (see above); the URI's own scheme otherwise, which may
// have no handler.
std::string scheme_for_uri(std::string_view uri, const std::vector<std::string>& schemes);

// The answer line for a scheme request, as JSON text.
std::string scheme_answer_text(const ojson& id, const SchemeResponse& response);

}  // namespace kelmo::shell::headless
