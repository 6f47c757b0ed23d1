// The headless backend: no window; the command bridge is JSON lines on standard input and
// output. Each line is one request or answer of the bridge protocol (shell/bridge_protocol.h);
// events are {"event": "<name>", "payload": <value>}; a request to one of the application's
// schemes is the line of shell/headless/scheme_line.h. Every line is written whole and flushed.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "shell/app.h"
#include "shell/bridge_protocol.h"

namespace kelmo::shell::headless {

std::unique_ptr<Backend> make_backend(std::FILE* in = stdin, std::FILE* out = stdout);

// Turns one input line into a call (exposed for tests); on a malformed line the call's name is
// empty and `error` holds the answer's text.
using ParsedLine = ParsedRequest;
inline ParsedLine parse_request_line(std::string_view line) { return parse_request(line); }

}  // namespace kelmo::shell::headless
