#include "shell/bridge_protocol.h"

#include <fmt/format.h>

#include <optional>

#include "support/base64.h"
#include "support/json_depth.h"
#include "support/json_text.h"

namespace kelmo::shell {

namespace {

// A request is an object (1 level) holding "args" (2): an argument within the limit keeps the
// whole request within the limit plus these two.
constexpr std::size_t kRequestLevels = 2;

// ---- the raw text of a member, for echoing the id exactly ---------------------------------
// These walk text that the parser has already accepted, so they only find ends.

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

std::size_t skip_string(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] == '[' || text[at] == '{') {
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = skip_string(text, at);
        continue;
      }
      ++at;
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) return at;
    }
    return at;
  }
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
         text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != '\r') {
    ++at;
  }
  return at;
}

// Whether the JSON string literal `literal` (quotes included) spells `name`.
bool key_is(std::string_view literal, std::string_view name) {
  if (literal.find('\\') == std::string_view::npos) {
    return literal.size() == name.size() + 2 && literal.substr(1, name.size()) == name;
  }
  auto decoded = nlohmann::json::parse(literal, nullptr, false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == name;
}

// The raw text of the top-level member `name` of the JSON object `text` (the last one when
// the name repeats, as the parser keeps the last).
std::optional<std::string_view> member_text(std::string_view text, std::string_view name) {
  std::optional<std::string_view> found;
  std::size_t at = skip_blanks(text, 0);
  if (at >= text.size() || text[at] != '{') return found;
  at = skip_blanks(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const std::size_t key_end = skip_string(text, at);
    const std::string_view key = text.substr(at, key_end - at);
    at = skip_blanks(text, key_end);
    if (at >= text.size() || text[at] != ':') break;
    at = skip_blanks(text, at + 1);
    const std::size_t value_end = skip_value(text, at);
    if (key_is(key, name)) found = text.substr(at, value_end - at);
    at = skip_blanks(text, value_end);
    if (at >= text.size() || text[at] != ',') break;
    at = skip_blanks(text, at + 1);
  }
  return found;
}

// ---- requests deeper than the limit ---------------------------------------------------------

std::string too_deep_detail() {
  return fmt::format("JSON nested deeper than {} levels", MAX_JSON_DEPTH);
}

// A request whose text nests deeper than an argument may. Values past the limit are dropped as
// they are read, so nothing deep is ever built; what is noted is the first argument that held
// one, or that the depth sat anywhere else.
struct DeepRequest {
  ojson request;
  std::optional<std::string> deep_argument;
  bool deep_elsewhere = false;
};

DeepRequest parse_deep_request(std::string_view text) {
  DeepRequest out;
  std::string top_key;
  std::string argument_key;
  bool in_args_object = false;
  // The parser counts the request object's members at depth 1 and an argument's at depth 2.
  constexpr int kDeepest = static_cast<int>(MAX_JSON_DEPTH) + 1;
  auto callback = [&](int depth, ojson::parse_event_t event, ojson& parsed) {
    const bool opens =
        event == ojson::parse_event_t::object_start || event == ojson::parse_event_t::array_start;
    if (event == ojson::parse_event_t::key && parsed.is_string()) {
      if (depth == 1) top_key = parsed.get<std::string>();
      if (depth == 2 && in_args_object) argument_key = parsed.get<std::string>();
    } else if (opens && depth == 1) {
      in_args_object = top_key == "args" && event == ojson::parse_event_t::object_start;
    } else if (opens && depth > kDeepest) {
      if (top_key == "args" && in_args_object) {
        if (!out.deep_argument) out.deep_argument = argument_key;
      } else {
        out.deep_elsewhere = true;
      }
      return false;
    }
    return true;
  };
  out.request = ojson::parse(text, callback, false);
  return out;
}

ParsedRequest refuse(ParsedRequest parsed, std::string error) {
  parsed.call = Call{};
  parsed.error = std::move(error);
  return parsed;
}

// Turns a parsed request object into a call, or refuses it.
ParsedRequest to_call(ParsedRequest parsed, ojson& request) {
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    return refuse(std::move(parsed), "malformed request: \"cmd\" must be a string");
  }
  auto args = request.find("args");
  auto bytes = request.find("bytes");
  if (args != request.end() && bytes != request.end()) {
    return refuse(std::move(parsed), "malformed request: give \"args\" or \"bytes\", not both");
  }
  if (bytes != request.end()) {
    std::optional<std::string> decoded;
    if (bytes->is_string()) decoded = base64::decode(bytes->get_ref<const std::string&>());
    if (!decoded) {
      return refuse(std::move(parsed), "malformed request: \"bytes\" must be standard base64 text");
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

}  // namespace

ParsedRequest parse_request(std::string_view text) {
  ParsedRequest parsed;
  // No JSON text holds a NUL byte, but the parser takes one for the end of its input and would
  // quietly drop whatever follows it.
  if (text.find('\0') != std::string_view::npos) {
    return refuse(std::move(parsed), "malformed request: the line is not valid JSON");
  }
  DeepRequest deep;
  if (json_depth_within(text, MAX_JSON_DEPTH + kRequestLevels)) {
    deep.request = ojson::parse(text, nullptr, false);
  } else {
    deep = parse_deep_request(text);
  }
  ojson& request = deep.request;
  if (request.is_discarded()) {
    return refuse(std::move(parsed), "malformed request: the line is not valid JSON");
  }
  if (!request.is_object()) {
    return refuse(std::move(parsed), "malformed request: expected a JSON object");
  }
  if (auto id = member_text(text, "id")) parsed.id = std::string(*id);
  if (auto key = request.find("key"); key != request.end() && key->is_string()) {
    parsed.key = key->get<std::string>();
  }
  if (deep.deep_elsewhere) {
    return refuse(std::move(parsed), "malformed request: " + too_deep_detail());
  }
  parsed = to_call(std::move(parsed), request);
  if (parsed.error.empty() && deep.deep_argument) {
    // Refused whole, before any command sees it: nothing of it is stored.
    const std::string name = parsed.call.name;
    return refuse(std::move(parsed), fmt::format("invalid args `{}` for command `{}`: {}",
                                                 *deep.deep_argument, name, too_deep_detail()));
  }
  return parsed;
}

std::string answer_text(std::string_view id, const Answer& answer) {
  std::string text = "{\"id\":";
  text += id;
  text += answer.ok ? ",\"ok\":" : ",\"err\":";
  text += to_json_text(answer.value);
  text += '}';
  return text;
}

std::string malformed_answer_text(const ParsedRequest& parsed) {
  return answer_text(parsed.id, Answer{false, parsed.error});
}

}  // namespace kelmo::shell
