// The request and answer messages of the command bridge, shared by every backend so that the
// webview and the headless bridge turn the same request into the same call and write the same
// answer.
//
// Request: {"id": <any>, "cmd": "<name>", "args": <any>}, or "bytes": "<base64>" in place of
// "args" for a raw byte payload; "id" is optional and only echoed back.
// Answer:  {"id": <id>, "ok": <value>} or {"id": <id>, "err": <value>}.
#pragma once

#include <string>
#include <string_view>

#include "shell/call.h"

namespace kelmo::shell {

// On a malformed request the call's name is empty and `error` holds the answer's text.
struct ParsedRequest {
  ojson id;
  Call call;
  std::string error;
};

ParsedRequest parse_request(std::string_view text);
ParsedRequest parse_request_object(const ojson& request);

// The answer message for a request, as JSON text.
std::string answer_text(const ojson& id, const Answer& answer);
// The answer to a request that could not be parsed.
std::string malformed_answer_text(const ParsedRequest& parsed);

}  // namespace kelmo::shell
