// Any command of the table with arbitrary arguments, through the command handler and the
// router as the front end's calls arrive, against a real kelmo.db. Every call must be answered
// exactly once, and a refusal must be a text the front end can show.
//
// Input: the first byte picks the command; the rest is the arguments' JSON text. Text that is
// not JSON is sent as one JSON string, so wrongly shaped arguments are exercised too.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_app.h"
#include "json/write.h"
#include "router/router.h"
#include "support/calls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmo;
  if (size == 0) return 0;
  static const auto commands = router::all_commands();
  const std::string_view name = commands[data[0] % commands.size()].name;
  if (fuzzing::is_outbound_command(name)) return 0;

  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  nlohmann::json arguments = nlohmann::json::parse(text, nullptr, false);
  if (arguments.is_discarded()) arguments = std::string(text);

  const auto answer = testing::call_command(fuzzing::fuzz_app(), std::string(name), arguments);
  if (!answer.answered) fuzzing::fail_property("a call was never answered");
  if (!answer.ok && !answer.value.is_string()) {
    fuzzing::fail_property("a refusal that is not a text: " + answer.text());
  }
  // Every answer must be writable as the bridge writes it.
  (void)kelmo::to_json_text(answer.value);
  return 0;
}
