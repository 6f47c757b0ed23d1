#include "shell/bridge_protocol.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

#include "json/read.h"
#include "json/write.h"
#include "shell/call_arguments.h"
#include "support/base64.h"

namespace kelmo::shell {

namespace {

// A request is an object (1 level) holding "args" (2): an argument within the limit keeps the
// whole request within the limit plus these two.
constexpr std::size_t kRequestLevels = 2;

// ---- the members of a request ---------------------------------------------------------------

// The index of the top-level member `name` of the checked request `members` (the last one when
// the name repeats, as the parser keeps the last).
std::optional<std::size_t> member_index(const std::vector<JsonMember>& members,
                                        std::string_view name) {
  for (std::size_t i = members.size(); i-- > 0;) {
    if (json_string_value(members[i].key) == name) return i;
  }
  return std::nullopt;
}

std::optional<std::string_view> member_text(const std::vector<JsonMember>& members,
                                            std::string_view name) {
  const auto index = member_index(members, name);
  if (!index) return std::nullopt;
  return members[*index].value;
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

// Turns the members of a checked request object into a call, or refuses it. The arguments stay
// text: each is read from its own text by the command that takes it. `inner`, when given, holds
// the members of each member's object value, as the checking pass found them.
ParsedRequest to_call(ParsedRequest parsed, const std::vector<JsonMember>& members,
                      const std::vector<std::vector<JsonMember>>* inner,
                      std::shared_ptr<const void> keeper) {
  const auto cmd = member_text(members, "cmd");
  if (!cmd || json_kind(*cmd) != '"') {
    return refuse(std::move(parsed), "malformed request: \"cmd\" must be a string");
  }
  const auto args = member_text(members, "args");
  const auto bytes = member_text(members, "bytes");
  if (args && bytes) {
    return refuse(std::move(parsed), "malformed request: give \"args\" or \"bytes\", not both");
  }
  if (bytes) {
    std::optional<std::string> decoded;
    if (json_kind(*bytes) == '"') decoded = base64_decode(json_string_value(*bytes));
    if (!decoded) {
      return refuse(std::move(parsed), "malformed request: \"bytes\" must be standard base64 text");
    }
    parsed.call.payload = RawBytes{std::move(*decoded)};
  } else if (args) {
    JsonArgs::Members found;
    if (inner != nullptr && json_kind(*args) == '{') {
      found = argument_members(*args, (*inner)[*member_index(members, "args")]);
    }
    parsed.call.payload = keeper ? JsonArgs::viewing(*args, std::move(keeper), std::move(found))
                                 : JsonArgs::owning(std::string(*args), std::move(found));
  } else {
    parsed.call.payload = no_arguments();
  }
  parsed.call.name = json_string_value(*cmd);
  parsed.call.webview_label = "main";
  parsed.call.from_app_origin = true;
  return parsed;
}

}  // namespace

ParsedRequest parse_request(std::string_view text, std::shared_ptr<const void> keeper) {
  ParsedRequest parsed;
  // The usual request is checked in one pass and its arguments kept as text. Only a refused
  // one is measured again: one nested too deep is read by the parser, which drops what lies
  // past the limit, to say where it was.
  DeepRequest deep;
  JsonOutline outline;
  bool valid = valid_json(text, MAX_JSON_DEPTH + kRequestLevels, outline);
  const bool outlined = valid;
  // No JSON text holds a NUL byte, and the checking pass refuses one; but the parser takes one
  // for the end of its input and would quietly drop whatever follows it, so a line that has one
  // never reaches it. Looked for only here: a large line is not read once more for it.
  if (!valid && !json_depth_within(text, MAX_JSON_DEPTH + kRequestLevels) &&
      text.find('\0') == std::string_view::npos) {
    deep = parse_deep_request(text);
    valid = !deep.request.is_discarded();
  }
  if (!valid) return refuse(std::move(parsed), "malformed request: the line is not valid JSON");
  if (json_kind(text) != '{') {
    return refuse(std::move(parsed), "malformed request: expected a JSON object");
  }
  if (!outlined) outline.members = json_members(text);
  const std::vector<JsonMember>& members = outline.members;
  if (auto id = member_text(members, "id")) parsed.id = std::string(*id);
  if (auto key = member_text(members, "key"); key && json_kind(*key) == '"') {
    parsed.key = json_string_value(*key);
  }
  if (deep.deep_elsewhere) {
    return refuse(std::move(parsed), "malformed request: " + too_deep_detail());
  }
  parsed =
      to_call(std::move(parsed), members, outlined ? &outline.inner : nullptr, std::move(keeper));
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
  // Written in place rather than built apart and copied in: an answer may carry a large page.
  append_json_text(text, answer.value);
  text += '}';
  return text;
}

std::string malformed_answer_text(const ParsedRequest& parsed) {
  return answer_text(parsed.id, Answer{false, parsed.error});
}

}  // namespace kelmo::shell
