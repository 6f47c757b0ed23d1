// The headless backend: no window; the command bridge is JSON lines on standard input and
// output. Each line is one request or answer of the bridge protocol (shell/bridge_protocol.h);
// events are {"event": "<name>", "payload": <value>}; a request to one of the application's
// schemes is the line of shell/headless/scheme_line.h. Every line is written whole and flushed.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "shell/app.h"

namespace kelmo::shell::headless {

std::unique_ptr<Backend> make_backend(std::FILE* in = stdin, std::FILE* out = stdout);

}  // namespace kelmo::shell::headless
