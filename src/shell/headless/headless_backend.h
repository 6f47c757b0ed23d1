// The headless backend: no window; the command bridge is JSON lines on standard input and
// output. Requests: {"id": <any>, "cmd": "<name>", "args": <any>} or "bytes": "<base64>" in place
// of "args". Answers: {"id": <id>, "ok": <value>} or {"id": <id>, "err": <value>}. Events:
// {"event": "<name>", "payload": <value>}. Every line is written whole and flushed.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "shell/app.h"

namespace kelmo::shell::headless {

std::unique_ptr<Backend> make_backend(std::FILE* in = stdin, std::FILE* out = stdout);

// Turns one input line into a call (exposed for tests); on a malformed line the call's name is
// empty and `error` holds the answer's text.
struct ParsedLine {
  nlohmann::ordered_json id;
  Call call;
  std::string error;
};
ParsedLine parse_request_line(std::string_view line);

}  // namespace kelmo::shell::headless
