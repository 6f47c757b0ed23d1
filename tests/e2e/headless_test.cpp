#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/http_server.h"
#include "support/program.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using nlohmann::json;
using testing::lines_of;
using testing::run_program;

struct Headless : ::testing::Test {
  testing::TempDir home;
  std::map<std::string, std::string> env() const {
    return testing::headless_environment(home.path());
  }
  // Answers by id; events in order.
  std::map<json, json> answers;
  std::vector<json> events;
  testing::ProgramRun run(const std::string& input) {
    auto result = run_program({KELMO_BINARY, "--headless"}, input, env());
    for (const auto& line : lines_of(result.out)) {
      json value = json::parse(line, nullptr, false);
      EXPECT_FALSE(value.is_discarded()) << "not JSON: " << line;
      if (value.contains("event"))
        events.push_back(value);
      else
        answers[value["id"]] = value;
    }
    return result;
  }
};

TEST_F(Headless, AnswersEachCallOnceAndExitsAtEndOfInput) {
  auto result = run(
      R"({"id": 1, "cmd": "greet", "args": {"name": "Ada"}})"
      "\n"
      R"({"id": "two", "cmd": "no_such_command"})"
      "\n"
      "this is not json\n"
      "[1, 2]\n"
      R"({"id": 5, "cmd": "greet", "bytes": "AAEC"})"
      "\n"
      R"({"id": 6, "cmd": "greet", "bytes": "not base64!"})"
      "\n"
      R"({"id": {"nested": true}, "cmd": "greet", "args": {"name": "Bo"}})");  // no final newline
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(answers[1], json::parse(R"({"id":1,"ok":"Hello, Ada! Welcome to Kelmo Desktop."})"));
  EXPECT_EQ(answers["two"]["err"], "Command no_such_command not found");
  EXPECT_EQ(answers[5]["err"],
            "invalid args `name` for command `greet`: command greet expected a value for key "
            "name but the IPC call used a bytes payload");
  EXPECT_TRUE(answers[6]["err"].get<std::string>().starts_with("malformed request: "));
  EXPECT_EQ(answers[json::parse(R"({"nested": true})")]["ok"],
            "Hello, Bo! Welcome to Kelmo Desktop.");
  // The two malformed lines without an id are answered with a null id.
  int null_answers = 0;
  for (const auto& line : lines_of(result.out)) {
    if (line.starts_with(R"({"id":null,"err":"malformed request: )")) ++null_answers;
  }
  EXPECT_EQ(null_answers, 2);
}

TEST_F(Headless, LogsGoToStandardErrorAndTheLogFileInTheSameLayout) {
  // The second name tries to forge a record of its own with a line feed.
  auto result = run(
      R"({"id": 1, "cmd": "greet", "args": {"name": "Ada"}})"
      "\n"
      R"({"id":2,"cmd":"x\n[2026-01-01][00:00:00][kelmo_desktop_lib::db][INFO] db: applied schema migration v9"})"
      "\n");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::regex layout(
      R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[kelmo_desktop_lib\]\[DEBUG\] ipc: greet$)");
  bool in_stderr = false;
  for (const auto& line : lines_of(result.err)) in_stderr |= std::regex_match(line, layout);
  EXPECT_TRUE(in_stderr) << result.err;
  std::ifstream log(home / ".local/state/app.kelmo.desktop/Kelmo.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  bool in_file = false;
  for (const auto& line : lines_of(text)) in_file |= std::regex_match(line, layout);
  EXPECT_TRUE(in_file) << text;
  const std::string forged_name =
      R"(ipc: x\n[2026-01-01][00:00:00][kelmo_desktop_lib::db][INFO] db: applied schema migration v9)";
  for (const std::string& output : {result.err, text}) {
    int forged_names = 0;
    for (const auto& line : lines_of(output)) {
      EXPECT_FALSE(line.starts_with("[2026-01-01]")) << line;
      forged_names += line.ends_with(forged_name) ? 1 : 0;
    }
    EXPECT_EQ(forged_names, 1) << output;
  }
  for (const auto& line : lines_of(result.out)) EXPECT_EQ(line[0], '{') << line;
}

TEST_F(Headless, AnswersComeBackWhenManyCallsRunAtOnce) {
  std::string input;
  for (int i = 0; i < 200; ++i) {
    input +=
        json{{"id", i}, {"cmd", "greet"}, {"args", {{"name", std::to_string(i)}}}}.dump() + "\n";
  }
  auto result = run(input);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  ASSERT_EQ(answers.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(answers[i]["ok"], "Hello, " + std::to_string(i) + "! Welcome to Kelmo Desktop.");
  }
}

TEST_F(Headless, ChecksShellAndPluginCallsAsTheWindowWouldAndHasNoWindowCommands) {
  auto result = run(
      R"({"id": 1, "cmd": "plugin:window|minimize"})"
      "\n"
      R"({"id": 2, "cmd": "plugin:window|maximize"})"
      "\n"
      R"({"id": 3, "cmd": "plugin:log|log", "args": {"level": 1, "message": "x"}})"
      "\n"
      R"({"id": 4, "cmd": "plugin:opener|open_url", "args": {"url": "file:///etc/passwd"}})"
      "\n"
      R"({"id": 5, "cmd": "plugin:app|version"})"
      "\n"
      R"({"id": 6, "cmd": "plugin:event|emit", "args": {"event": "sync-replay-request", "payload": 0}})"
      "\n");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(answers[1]["err"], "Command plugin:window|minimize is not supported on this platform");
  EXPECT_EQ(answers[2]["err"], "Command plugin:window|maximize not allowed by ACL");
  EXPECT_EQ(answers[3]["err"], "Command plugin:log|log not allowed by ACL");
  EXPECT_EQ(answers[4]["err"], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(answers[5]["ok"], "0.2.60");
  EXPECT_EQ(answers[6], json::parse(R"({"id": 6, "ok": null})"));
  EXPECT_NE(std::find(events.begin(), events.end(),
                      json::parse(R"({"event": "sync-replay-request", "payload": 0})")),
            events.end());
}

TEST_F(Headless, RestartRunsTheProgramAgainWithItsArguments) {
  // The new run keeps --headless: it sets up again, finds the end of input and exits.
  auto result = run(R"({"id": 1, "cmd": "plugin:process|restart"})"
                    "\n");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const json up_to_date =
      json::parse(R"({"event": "update-status", "payload": {"phase": "upToDate"}})");
  EXPECT_EQ(std::count(events.begin(), events.end(), up_to_date), 2) << result.out;
  EXPECT_EQ(answers[1], json::parse(R"({"id": 1, "ok": null})")) << "answered just before";
}

// The answer lines of an output, events left out.
std::vector<std::string> answer_lines(const std::string& out) {
  auto lines = lines_of(out);
  std::erase_if(lines, [](const std::string& line) { return !line.starts_with(R"({"id":)"); });
  return lines;
}

TEST_F(Headless, ANulByteStaysInItsLineAndTheNextRequestIsStillAnswered) {
  using namespace std::string_literals;
  auto result = run(R"({"id": 1, "cmd": "greet", "args": {"name": "A)"s + '\0' + R"(B"}})" + "\n" +
                    R"({"id": 2, "cmd": "greet", "args": {"name": "C"}})" + '\0' + "\n" +
                    R"({"id": 3, "cmd": "greet", "args": {"name": "D"}})" + "\n");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(answers[3]["ok"], "Hello, D! Welcome to Kelmo Desktop.");
  // The two lines with a NUL are not JSON: each gets its own answer.
  const auto lines = answer_lines(result.out);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) {
                      return line ==
                             R"({"id":null,"err":"malformed request: the line is not valid JSON"})";
                    }),
      2)
      << result.out;
  EXPECT_EQ(lines.size(), 3u) << result.out;
}

TEST_F(Headless, ATaskReadJustBeforeTheEndOfInputIsAnswered) {
  const std::string closed = fmt::format("http://127.0.0.1:{}", testing::HttpServer::closed_port());
  auto result =
      run(json{{"id", 1}, {"cmd", "check_server_reachable"}, {"args", {{"server_url", closed}}}}
              .dump() +
          "\n");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(answers[1], json::parse(R"({"id": 1, "ok": false})")) << result.out;
}

TEST_F(Headless, EveryIdComesBackAsTheTextItWasSentIn) {
  auto result = run(R"({"id": 18446744073709551616, "cmd": "greet", "args": {"name": "A"}})"
                    "\n"
                    R"({"id": 1.50, "cmd": "greet", "args": {"name": "B"}})"
                    "\n"
                    R"({"id": [1, "x"], "cmd": "no_such_command"})"
                    "\n");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  auto lines = answer_lines(result.out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"id":1.50,"ok":"Hello, B! Welcome to Kelmo Desktop."})",
                       R"({"id":18446744073709551616,"ok":"Hello, A! Welcome to Kelmo Desktop."})",
                       R"({"id":[1, "x"],"err":"Command no_such_command not found"})"}));
}

// Runs the program with standard output already closed and sends it requests until it is gone
// (or a bound passes); answers how it ended and what it said on standard error.
testing::ProgramRun run_with_output_gone(const std::map<std::string, std::string>& env) {
  testing::RunningProgram program({KELMO_BINARY, "--headless"}, env, true, {.output_closed = true});
  std::string requests;
  for (int i = 0; i < 1000; ++i) {
    requests += R"({"id": 1, "cmd": "greet", "args": {"name": "A"}})"
                "\n";
  }
  // Input stays open: the program has to stop because its answers cannot go out.
  program.send(requests);
  return program.finish(std::chrono::seconds(30));
}

TEST_F(Headless, StopsOnceItsOutputIsGone) {
  const auto result = run_with_output_gone(env());
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_NE(result.err.find("shell: standard output is gone, stopping"), std::string::npos)
      << result.err;
}

TEST_F(Headless, OnATerminalOneLineSaysItIsReadyAndHowToQuit) {
  testing::RunningProgram program({KELMO_BINARY, "--headless"}, env(), true,
                                  {.terminal_input = true});
  // Read standard error up to the ready line, then quit as it says: end of input.
  EXPECT_TRUE(program.wait_for_error_output("ready", std::chrono::seconds(60)));
  program.send("\x04");
  const auto ended = program.finish(std::chrono::seconds(60));
  EXPECT_EQ(ended.exit_status, 0) << ended.err;
  const auto lines = lines_of(ended.err);
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(),
                 "kelmo-desktop: ready. Type one JSON request per line, e.g. "
                 R"({"id":1,"cmd":"greet","args":{"name":"Ada"}}; end of input (Ctrl-D) quits.)"),
      1)
      << ended.err;

  // Not on a terminal: no such line.
  auto piped = run(R"({"id": 1, "cmd": "greet", "args": {"name": "Ada"}})"
                   "\n");
  EXPECT_EQ(piped.err.find("kelmo-desktop: ready"), std::string::npos) << piped.err;
}

// The resident size of the process `pid` in KiB (VmRSS), 0 when it cannot be read.
std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// Standard error is a pipe nobody reads, and requests that each log a record come in one go,
// their records many times what the pipe and the console's queue hold: every call is still
// answered, the records the console cannot take are not kept, and the end of input ends the
// program.
TEST_F(Headless, AConsoleNobodyReadsHoldsNoCallAndNoGrowingMemory) {
  constexpr int kCalls = 30000;
  testing::RunningProgram program({KELMO_BINARY, "--headless"}, env(), true,
                                  {.error_unread = true});
  ASSERT_TRUE(program.wait_for_output(R"("event":"update-status")", std::chrono::seconds(60)));
  const std::size_t resident_before = resident_kib(program.pid());
  std::string requests;
  for (int id = 0; id < kCalls; ++id) {
    requests += fmt::format(R"({{"id":{},"cmd":"no_such_command"}})"
                            "\n",
                            id);
  }
  program.send(requests);
  std::vector<int> answers_of(kCalls, 0);
  int answered = 0;
  std::size_t read_to = 0;
  const bool all_answered = program.wait_for_output(
      [&](const std::string& out) {
        for (auto end = out.find('\n', read_to); end != std::string::npos;
             end = out.find('\n', read_to)) {
          const json answer = json::parse(out.substr(read_to, end - read_to), nullptr, false);
          read_to = end + 1;
          if (!answer.contains("id")) continue;  // the update status
          EXPECT_EQ(answer.value("err", ""), "Command no_such_command not found") << answer.dump();
          const int id = answer["id"].get<int>();
          if (id >= 0 && id < kCalls && answers_of[static_cast<std::size_t>(id)]++ == 0) {
            ++answered;
          }
        }
        return answered == kCalls;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(all_answered) << answered << " of " << kCalls << " calls answered";
  EXPECT_EQ(std::count(answers_of.begin(), answers_of.end(), 1), kCalls) << "answered twice";
  // The queue keeps 1 MiB at most; the records given came to more than 2 MiB. (AddressSanitizer
  // keeps what the program frees aside for a while, so its builds are not measured.)
  const auto grown_kib =
      static_cast<long long>(resident_kib(program.pid())) - static_cast<long long>(resident_before);
  if (!KELMO_TEST_SLOW_SANITIZER) {
    EXPECT_LT(grown_kib, 6 * 1024) << "resident size grew by " << grown_kib << " KiB";
  }
  program.close_input();
  const auto ended = program.finish(std::chrono::seconds(60));
  EXPECT_EQ(ended.exit_status, 0);
}

}  // namespace
}  // namespace kelmo
