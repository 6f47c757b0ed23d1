// Bad input through the headless bridge, for every command of the table: each argument in turn
// (and the whole argument object) replaced by a value of the wrong kind, text nested past the
// limit, bytes that are not UTF-8 and NUL bytes. A value the argument's kind refuses must be
// answered with an error that names the argument, and must leave the data folder byte for byte
// as it was; whatever the value, the program answers once and keeps answering.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/read.h"
#include "reliability/bridge_session.h"
#include "router/router.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using nlohmann::ordered_json;

enum class Refused { Always, UnlessText, UnlessNumber, UnlessNullable };

struct BadValue {
  const char* name;
  std::string json_text;  // spliced into the request as is: it may be invalid JSON on purpose
  Refused refused;
  bool breaks_the_line = false;  // the request line is then no JSON at all
};

std::vector<BadValue> bad_values() {
  const std::size_t deep = MAX_JSON_DEPTH + 1;
  return {
      {"null", "null", Refused::UnlessNullable},
      {"a number", "7", Refused::UnlessNumber},
      {"a string", R"("not a value of this kind")", Refused::UnlessText},
      {"JSON nested past the limit", std::string(deep, '[') + std::string(deep, ']'),
       Refused::Always},
      {"invalid UTF-8", "\"a\xff\xfe\xc3\"", Refused::Always, true},
      {"an escaped NUL byte", R"("a\u0000b")", Refused::UnlessText},
      {"a raw NUL byte", std::string("\"a\0b\"", 5), Refused::Always, true},
  };
}

// One case of 64 MiB shows that size is only a size: refused like any other string, and the
// program goes on. (Each such case costs seconds: one is enough. Under the sanitizers it would
// cost minutes, so there it is 4 MiB.)
#if KELMO_TEST_SLOW_SANITIZER
constexpr std::size_t kHugeMiB = 4;
#else
constexpr std::size_t kHugeMiB = 64;
#endif

bool gets_huge_string(std::string_view command, std::string_view key) {
  return command == "cache_page" && key == "page";
}

// Whether an argument whose accepted example is `example` may take `value` without an error.
// A null example is an optional or a whole JSON value: those may take anything that parses.
bool may_accept(const ordered_json& example, const BadValue& value) {
  switch (value.refused) {
    case Refused::Always:
      return false;
    case Refused::UnlessText:
      return example.is_string() || example.is_null();
    case Refused::UnlessNumber:
      return example.is_number() || example.is_null();
    case Refused::UnlessNullable:
      return example.is_null();
  }
  return false;
}

// A valid value of the argument's kind to hold every other argument's place. Default text is
// empty, which some commands refuse before they look at anything else.
ordered_json base_value(const ordered_json& example) {
  if (example.is_string()) return "bad-input-base";
  return example;
}

// A placeholder value, and the text it dumps to, where the bad value's text goes.
constexpr const char* kHoleValue = "\x01hole\x01";
constexpr std::string_view kHole = "\"\\u0001hole\\u0001\"";

std::string request_line(std::string_view command, const ordered_json& args,
                         std::string_view value_text) {
  std::string line = ordered_json{{"id", 1}, {"cmd", command}, {"args", args}}.dump(
      -1, ' ', false, ordered_json::error_handler_t::strict);
  const auto at = line.find(kHole);
  if (at == std::string::npos) return line;
  return line.replace(at, kHole.size(), value_text);
}

struct Case {
  std::string command;
  std::string key;  // empty: the whole argument object is replaced
  BadValue value;
  bool may_succeed;
};

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const auto& command : router::all_commands()) {
    bool has_required = false;
    for (const auto& argument : command.arguments) {
      has_required = has_required || !argument.example().is_null();
      for (auto value : bad_values()) {
        if (value.refused == Refused::UnlessText && value.json_text.starts_with("\"not") &&
            gets_huge_string(command.name, argument.key)) {
          value.name = "a string of many MiB";
          value.json_text = "\"" + std::string(kHugeMiB << 20, 'x') + "\"";
        }
        cases.push_back({std::string(command.name), std::string(argument.key), value,
                         may_accept(argument.example(), value)});
      }
    }
    // In place of the argument object: a command that needs no argument reads none of it
    // (text nested past the limit included, which is dropped as it is read), so it runs.
    for (const auto& value : bad_values()) {
      cases.push_back(
          {std::string(command.name), "", value, !has_required && !value.breaks_the_line});
    }
  }
  return cases;
}

ordered_json base_arguments(const router::Command& command, std::string_view hole_key = {}) {
  ordered_json args = ordered_json::object();
  for (const auto& argument : command.arguments) {
    args[std::string(argument.key)] =
        argument.key == hole_key ? ordered_json(kHoleValue) : base_value(argument.example());
  }
  return args;
}

std::string request_for(const Case& c) {
  const auto args = base_arguments(*router::find_command(c.command), c.key);
  if (c.key.empty()) return request_line(c.command, kHoleValue, c.value.json_text);
  return request_line(c.command, args, c.value.json_text);
}

TEST(BadInput, EveryCommandRefusesBadArgumentsWithoutWritingAndKeepsAnswering) {
  ASSERT_EQ(router::all_commands().size(), 71u);
  testing::TempDir home;
  testing::BridgeSession session(home.path());
  ASSERT_TRUE(session.answers_greeting());
  const auto folder = testing::data_folder(home.path());

  // The call every case starts from passes the binding, so each refusal below comes from the
  // one value replaced.
  for (const auto& command : router::all_commands()) {
    const auto answer = session.request(request_line(command.name, base_arguments(command), ""));
    EXPECT_EQ(answer.find("invalid args"), std::string::npos) << answer;
  }

  std::size_t refused = 0, taken = 0;
  std::string before = testing::folder_fingerprint(folder);
  for (const auto& c : all_cases()) {
    SCOPED_TRACE(c.command + " " + (c.key.empty() ? "(all arguments)" : c.key) + " <- " +
                 c.value.name);
    const auto answer = session.request(request_for(c));
    ASSERT_FALSE(answer.empty()) << "no answer";
    // Answers are checked as text: one of them quotes 64 MiB back.
    const bool ok = answer.starts_with("{\"id\":1,\"ok\":");
    if (ok) {
      ++taken;
      EXPECT_TRUE(c.may_succeed) << answer.substr(0, 300);
      before = testing::folder_fingerprint(folder);
    } else {
      ++refused;
      if (c.value.breaks_the_line) {
        // A line that is not JSON has no id anyone could trust.
        EXPECT_EQ(answer, R"({"id":null,"err":"malformed request: the line is not valid JSON"})");
      } else if (!c.may_succeed && !c.key.empty()) {
        // Refused by the binding, before the command ran.
        EXPECT_TRUE(answer.starts_with(fmt::format(
            "{{\"id\":1,\"err\":\"invalid args `{}` for command `{}`: ", c.key, c.command)))
            << answer.substr(0, 300);
      } else {
        EXPECT_TRUE(answer.starts_with("{\"id\":1,\"err\":\"") && answer.size() > 18)
            << answer.substr(0, 300);
      }
      const auto after = testing::folder_fingerprint(folder);
      EXPECT_EQ(after, before) << "an error left the data folder changed";
      before = after;
    }
    ASSERT_TRUE(session.answers_greeting()) << "the program stopped answering";
  }
  std::printf("bad input: %zu cases refused, %zu taken by an argument of that kind\n", refused,
              taken);
  session.program().close_input();
  const auto ended = session.program().finish(std::chrono::seconds(30));
  EXPECT_EQ(ended.exit_status, 0) << ended.err.substr(0, 2000);
}

}  // namespace
}  // namespace kelmo
