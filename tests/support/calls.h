// The one way tests call a command: as a page of a given window and origin would, through
// `dispatch` onto the bridge pool as in the program, waiting for the answer (a task's too).
// The arguments are written as JSON text and checked by the bridge's own pass, so a command
// reads them with the text readers the program ships, never from the tree given here.
#pragma once

#include <future>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/call.h"
#include "support/result.h"

namespace kelmo::testing {

// Where the call comes from: the calling window's label, and whether the page is on the
// application's own origin.
struct CallFrom {
  std::string label = "main";
  bool app_origin = true;
};

// A call's answer. Its text is one line: "ok: " and the value's JSON text, "err: " and the
// error text (or "err (not a string): " and its JSON text), or "unanswered" when no answer
// came within a minute. It compares equal to that text, so an expectation shows the whole
// answer when it fails; it also compares as the shell's Answer.
struct CallAnswer : shell::Answer {
  bool answered = true;
  std::string text() const;
  operator std::string() const { return text(); }
};
bool operator==(const CallAnswer& answer, std::string_view text);
void PrintTo(const CallAnswer& answer, std::ostream* out);

// The call the bridge makes of a request to `name` with `arguments` from the page `from`: the
// arguments written as the text of a request line and read by the bridge's own pass. Fails
// with the bridge's answer text when it refuses the request (an argument nested too deep).
// For a test that hands the call to the shell itself; it has no responder yet.
Result<shell::Call> make_call(std::string name, const nlohmann::json& arguments,
                              CallFrom from = {});
// The same with the arguments as JSON text, byte for byte as a page sent them (white space,
// escapes, repeated keys and the spelling of numbers kept), for a test of the text readers.
Result<shell::Call> make_call_from_text(std::string name, std::string_view arguments,
                                        CallFrom from = {});

CallAnswer call_command(const shell::AppHandle& app, std::string name,
                        nlohmann::json arguments = nlohmann::json::object(), CallFrom from = {});

// The same in two steps, for a test that acts while a call waits: start_command returns once
// the call is handed to the bridge pool, and answer_of waits for its answer.
std::future<shell::Answer> start_command(const shell::AppHandle& app, std::string name,
                                         nlohmann::json arguments = nlohmann::json::object(),
                                         CallFrom from = {});
CallAnswer answer_of(std::future<shell::Answer>& answer);

}  // namespace kelmo::testing
