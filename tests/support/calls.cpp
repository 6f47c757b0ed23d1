/*
 * Writes a command name and its arguments into one request line, has the bridge's parser turn it
 * into a call, and dispatches that call with a responder that fulfils a promise. The test holds
 * the matching future, so it can block for the answer or do something else first. Both ways of
 * building a call end in make_call_from_text, and call_command is start_command followed by
 * answer_of.
 */
#include "support/calls.h"

#include <chrono>
#include <future>
#include <memory>
#include <ostream>

#include "json/write.h"
#include "shell/bridge_protocol.h"

namespace kelmo::testing {

std::string CallAnswer::text() const {
  if (!answered) return "unanswered";
  if (ok) return "ok: " + to_json_text(value);
  if (value.is_string()) return "err: " + value.get<std::string>();
  return "err (not a string): " + to_json_text(value);
}

bool operator==(const CallAnswer& answer, std::string_view text) { return answer.text() == text; }

void PrintTo(const CallAnswer& answer, std::ostream* out) { *out << answer.text(); }

Result<shell::Call> make_call(std::string name, const nlohmann::json& arguments, CallFrom from) {
  return make_call_from_text(std::move(name), to_json_text(arguments), std::move(from));
}

Result<shell::Call> make_call_from_text(std::string name, std::string_view arguments,
                                        CallFrom from) {
  // The name goes through the JSON writer, so a quote in it is escaped, while the arguments are
  // pasted in as they are: x with {"a": 1} gives {"cmd":"x","args":{"a": 1}}.
  const std::string line = "{\"cmd\":" + to_json_text(nlohmann::json(std::move(name))) +
                           ",\"args\":" + std::string(arguments) + "}";
  shell::ParsedRequest request = shell::parse_request(line);
  if (!request.error.empty()) return fail(std::move(request.error));
  shell::Call call = std::move(request.call);
  call.webview_label = std::move(from.label);
  call.from_app_origin = from.app_origin;
  call.origin = from.app_origin ? "kelmo-app://localhost" : "https://elsewhere.example";
  return call;
}

std::future<shell::Answer> start_command(const shell::AppHandle& app, std::string name,
                                         nlohmann::json arguments, CallFrom from) {
  // The responder shares ownership of the promise, so an answer that comes after the test stopped
  // waiting still has somewhere to go.
  auto answered = std::make_shared<std::promise<shell::Answer>>();
  auto future = answered->get_future();
  // The arguments take the program's road, so the command reads them with the text readers it
  // ships. A request the bridge refuses is answered as the bridge answers it.
  auto call = make_call(std::move(name), arguments, std::move(from));
  if (!call) {
    answered->set_value(shell::Answer{false, call.error().message});
    return future;
  }
  call->responder =
      shell::Responder([answered](shell::Answer a) { answered->set_value(std::move(a)); });
  app.dispatch(std::move(*call));
  return future;
}

CallAnswer answer_of(std::future<shell::Answer>& answer) {
  CallAnswer got;
  // A time-out leaves the future usable for another wait; after the get() below it is empty and
  // must not be passed in again.
  if (answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    got.answered = false;
    return got;
  }
  // Assigns the base part alone, so `answered` keeps its default of true.
  static_cast<shell::Answer&>(got) = answer.get();
  return got;
}

CallAnswer call_command(const shell::AppHandle& app, std::string name, nlohmann::json arguments,
                        CallFrom from) {
  auto answer = start_command(app, std::move(name), std::move(arguments), std::move(from));
  return answer_of(answer);
}

}  // namespace kelmo::testing
