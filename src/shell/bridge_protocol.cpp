#include "shell/bridge_protocol.h"

#include "support/base64.h"
#include "support/json_text.h"

namespace kelmo::shell {

ParsedRequest parse_request(std::string_view text) {
  auto request = ojson::parse(text, nullptr, false);
  if (request.is_discarded()) {
    ParsedRequest parsed;
    parsed.id = nullptr;
    parsed.error = "malformed request: the line is not valid JSON";
    return parsed;
  }
  return parse_request_object(request);
}

ParsedRequest parse_request_object(const ojson& request) {
  ParsedRequest parsed;
  parsed.id = nullptr;
  if (!request.is_object()) {
    parsed.error = "malformed request: expected a JSON object";
    return parsed;
  }
  if (auto id = request.find("id"); id != request.end()) parsed.id = *id;
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    parsed.error = "malformed request: \"cmd\" must be a string";
    return parsed;
  }
  auto args = request.find("args");
  auto bytes = request.find("bytes");
  if (args != request.end() && bytes != request.end()) {
    parsed.error = "malformed request: give \"args\" or \"bytes\", not both";
    return parsed;
  }
  if (bytes != request.end()) {
    std::optional<std::string> decoded;
    if (bytes->is_string()) decoded = base64_decode(bytes->get_ref<const std::string&>());
    if (!decoded) {
      parsed.error = "malformed request: \"bytes\" must be standard base64 text";
      return parsed;
    }
    parsed.call.payload = RawBytes{std::move(*decoded)};
  } else if (args != request.end()) {
    parsed.call.payload = json(*args);
  } else {
    parsed.call.payload = json::object();
  }
  parsed.call.name = cmd->get<std::string>();
  parsed.call.webview_label = "main";
  parsed.call.from_app_origin = true;
  return parsed;
}

std::string answer_text(const ojson& id, const Answer& answer) {
  ojson message;
  message["id"] = id;
  message[answer.ok ? "ok" : "err"] = answer.value;
  return to_json_text(message);
}

std::string malformed_answer_text(const ParsedRequest& parsed) {
  return answer_text(parsed.id, Answer{false, parsed.error});
}

}  // namespace kelmo::shell
