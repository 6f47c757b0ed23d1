// The request and answer messages of the command bridge, shared by every backend so that the
// webview and the headless bridge turn the same request into the same call and write the same
// answer.
//
// Request: {"id": <any>, "cmd": "<name>", "args": <any>}, or "bytes": "<base64>" in place of
// "args" for a raw byte payload; "id" is optional and only echoed back, as the very JSON text
// it was sent in (so an integer beyond 64 bits, or 1.0, comes back unchanged).
// Answer:  {"id": <id>, "ok": <value>} or {"id": <id>, "err": <value>}.
//
// An argument nested deeper than MAX_JSON_DEPTH levels is refused here, before any command
// sees the call: the request is answered "invalid args `{key}` for command `{cmd}`: ...".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/call.h"

namespace kelmo::shell {

// On a refused request the call's name is empty and `error` holds the answer's text.
struct ParsedRequest {
  std::string id = "null";  // the "id" member's JSON text as sent; "null" when it has none
  Call call;
  std::string error;
  // The "key" member when it is a string (the webview bridge's proof of origin).
  std::optional<std::string> key;
};

// `keeper`, when given, keeps `text` alive for as long as the call needs it: the arguments are
// then viewed where they stand in the line rather than copied out of it.
ParsedRequest parse_request(std::string_view text, std::shared_ptr<const void> keeper = nullptr);

// The answer message for a request whose id is the JSON text `id`.
std::string answer_text(std::string_view id, const Answer& answer);
// The answer to a request that was refused before it became a call.
std::string malformed_answer_text(const ParsedRequest& parsed);

}  // namespace kelmo::shell
