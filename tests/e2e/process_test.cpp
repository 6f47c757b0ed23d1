// The headless program as a process: how it ends when asked to, how it restarts, and how it
// shows itself to the system while it runs. One restart case holds a sign-in, which binds the
// fixed port 44567: its name holds LoopbackSignIn, which ctest runs under the resource lock
// loopback_sign_in_port (tests/CMakeLists.txt).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/program.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using namespace std::chrono_literals;
using testing::ProgramRun;
using testing::RunningProgram;

// The bound of a run that should end by itself; a program that hangs is killed at it and the
// test fails on its status, not on its time.
constexpr auto kRunLimit = 60s;

TEST(Process, ExitEndsTheProgramWithItsCodeWhileStandardInputStaysOpen) {
  struct Case {
    const char* request;
    int status;
  };
  const Case cases[] = {
      {R"({"id": 1, "cmd": "plugin:process|exit", "args": {"code": 3}})", 3},
      {R"({"id": 1, "cmd": "plugin:process|exit"})", 0},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    RunningProgram program({KELMO_BINARY, "--headless"},
                           testing::headless_environment(home.path()));
    program.send(std::string(c.request) + "\n");
    const ProgramRun run = program.finish(kRunLimit);  // input is never closed
    EXPECT_EQ(run.exit_status, c.status) << c.request << "\n" << run.err;
    EXPECT_NE(run.out.find(R"({"id":1,"ok":null})"), std::string::npos) << run.out;
  }
}

// ---- an orderly end leaves every acknowledged edit in kelmo.db alone ----------------------------

std::string create_page_line(int n) {
  return nlohmann::json{{"id", n},
                        {"cmd", "create_page_locally"},
                        {"args",
                         {{"page_id", "page-" + std::to_string(n)},
                          {"workspace_id", "w"},
                          {"title", "Draft " + std::to_string(n)},
                          {"icon", ""},
                          {"created_by", "u"}}}}
             .dump() +
         "\n";
}

// The pages whose creation the program acknowledged, by the answers in `out`.
std::vector<std::string> acknowledged_pages(const std::string& out) {
  std::vector<std::string> pages;
  for (const auto& line : testing::lines_of(out)) {
    auto answer = nlohmann::json::parse(line, nullptr, false);
    if (answer.is_object() && answer.contains("ok") && answer["id"].is_number_integer()) {
      const int id = answer["id"].get<int>();
      if (id > 0) pages.push_back("page-" + std::to_string(id));
    }
  }
  std::sort(pages.begin(), pages.end());
  return pages;
}

using testing::database_of;

// Every acknowledged page is in `copy` (of kelmo.db), with its queued edit.
void expect_every_acknowledged_edit_in(const testing::DatabaseCopy& copy, const ProgramRun& run) {
  const auto acknowledged = acknowledged_pages(run.out);
  std::vector<std::string> missing;
  std::set_difference(acknowledged.begin(), acknowledged.end(), copy.pages.begin(),
                      copy.pages.end(), std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << acknowledged.size()
                               << " acknowledged pages missing, the first " << missing.front();
  missing.clear();
  std::set_difference(acknowledged.begin(), acknowledged.end(), copy.queued.begin(),
                      copy.queued.end(), std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged edits not queued";
}

void expect_every_acknowledged_edit_in_the_file_alone(const std::filesystem::path& home,
                                                      const ProgramRun& run) {
  expect_every_acknowledged_edit_in(testing::copy_database_alone(database_of(home), home / "copy"),
                                    run);
}

// Many edits still running when the exit comes: the exit waits for them before it folds the
// log, so the folding finds no lock taken and kelmo.db alone holds every edit answered. The
// first round sends 2,000 edits before the exit; the others 300, which still fill the read-ahead
// (64 calls) when the exit is read, at a fraction of the time.
TEST(Process, ExitWithEditsInFlightLeavesEveryAcknowledgedEditInKelmoDbAlone) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string input;
    for (int n = 1; n <= (round == 0 ? 2000 : 300); ++n) input += create_page_line(n);
    input += R"({"id":"x","cmd":"plugin:process|exit","args":{"code":0}})"
             "\n";
    testing::TempDir home;
    RunningProgram program({KELMO_BINARY, "--headless"},
                           testing::headless_environment(home.path()));
    program.send(input);
    const ProgramRun run = program.finish(kRunLimit);  // input is never closed
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find(R"({"id":"x","ok":null})"), std::string::npos);
    EXPECT_EQ(run.err.find("could not fold"), std::string::npos) << run.err;
    expect_every_acknowledged_edit_in_the_file_alone(home.path(), run);
  }
}

// TERM, INT and HUP end the program in order: calls already running finish, the log is folded,
// and the status says which signal it was.
TEST(Process, AStopSignalEndsInOrderWithItsStatus) {
  struct Case {
    int signal;
    int rounds;
  };
  for (const Case c : {Case{SIGTERM, 10}, Case{SIGINT, 1}, Case{SIGHUP, 1}}) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::string(strsignal(c.signal)) + ", round " + std::to_string(round));
      testing::TempDir home;
      RunningProgram program({KELMO_BINARY, "--headless"},
                             testing::headless_environment(home.path()));
      ASSERT_TRUE(program.wait_for_output(R"("event":"update-status")", kRunLimit));
      std::string edits;
      for (int n = 1; n <= 32; ++n) edits += create_page_line(n);
      program.send(edits);
      // Once the first is answered the others are being read and run.
      ASSERT_TRUE(program.wait_for_output(R"("ok":{"id":"page-)", kRunLimit));
      ::kill(program.pid(), c.signal);
      const ProgramRun run = program.finish(kRunLimit);
      ASSERT_EQ(run.signal, 0) << "the signal's default action ended the program";
      EXPECT_EQ(run.exit_status, 128 + c.signal) << run.err;
      EXPECT_EQ(run.err.find("could not fold"), std::string::npos) << run.err;
      EXPECT_FALSE(acknowledged_pages(run.out).empty());
      expect_every_acknowledged_edit_in_the_file_alone(home.path(), run);
    }
  }
}

// ---- a restart: every call it read is answered once, by one run or the other -----------------

// A step that should come at once; a program that never gets there fails the step.
constexpr auto kStepLimit = 30s;

// The end of what the program logged: a call a line makes it long.
std::string last_records(const std::string& err) {
  constexpr std::size_t kShown = 4096;
  return err.size() > kShown ? "..." + err.substr(err.size() - kShown) : err;
}

// The test build of the program, whose end and restart bounds the environment sets.
using testing::bounded_environment;

// How each run says it is up (the update check is skipped).
constexpr std::string_view kUpdateStatus =
    R"({"event":"update-status","payload":{"phase":"upToDate"}})";
constexpr std::string_view kRestartLine = R"({"id":0,"cmd":"plugin:process|restart"})"
                                          "\n";
constexpr std::string_view kRestarting = "the program is restarting";
// What an edit whose database work was stopped at a bound answers when it ends before the
// bound's refusal reaches it.
constexpr std::string_view kChangesStopped =
    "database changes are stopped: the program is ending or restarting";

std::string greet_request(int id, std::string_view name = "Ada") {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":"greet","args":{"name":")" +
         std::string(name) + R"("}})";
}
std::string greet_line(int id, std::string_view name = "Ada") {
  return greet_request(id, name) + "\n";
}
std::string greeted(int id, std::string_view name = "Ada") {
  return R"({"id":)" + std::to_string(id) + R"(,"ok":"Hello, )" + std::string(name) +
         R"(! Welcome to Kelmo Desktop."})";
}
std::string refused(int id, std::string_view text) {
  return R"({"id":)" + std::to_string(id) + R"(,"err":")" + std::string(text) + R"("})";
}

int runs_announced(const std::string& out) {
  int runs = 0;
  for (auto at = out.find(kUpdateStatus); at != std::string::npos;
       at = out.find(kUpdateStatus, at + 1)) {
    ++runs;
  }
  return runs;
}

// What a call may be answered with, as whole answer lines.
struct Allowed {
  std::vector<std::string> answers;
  bool any_error = false;  // or an error of any text
  bool optional = false;   // or no answer at all
};
using AllowedAnswers = std::map<int, Allowed>;

Allowed restart_answered() { return {{R"({"id":0,"ok":null})"}}; }
// A call after the restart line: the old run hands it out no more, so the new run answers it.
Allowed greeted_by_the_new_run(int id) { return {{greeted(id)}}; }
// A restart that an end asked for first wins over: refused, abandoned, or never taken.
Allowed restart_refused() { return {{}, true, true}; }

bool allows(const Allowed& allowed, const std::string& line) {
  if (std::ranges::find(allowed.answers, line) != allowed.answers.end()) return true;
  const auto answer = nlohmann::json::parse(line, nullptr, false);
  return allowed.any_error && answer.is_object() && answer.size() == 2 && answer.contains("err") &&
         answer["err"].is_string();
}

// Whether `out` answers every call that must be answered.
bool answers_all(const std::string& out, const AllowedAnswers& allowed) {
  return std::ranges::all_of(allowed, [&](const auto& entry) {
    return entry.second.optional ||
           out.find(R"({"id":)" + std::to_string(entry.first) + ",") != std::string::npos;
  });
}

std::string first_of(const std::vector<std::string>& items) {
  std::string shown;
  for (std::size_t i = 0; i < items.size() && i < 5; ++i) shown += "\n  " + items[i];
  return shown;
}

// The checks every restart case shares: each call answered exactly once across both runs, with
// an answer it allows; no line answered as malformed; `runs` runs announced themselves.
void expect_each_call_answered_once(const ProgramRun& run, const AllowedAnswers& allowed,
                                    int runs) {
  std::map<int, std::vector<std::string>> answers;
  std::vector<std::string> malformed, strays;
  for (const auto& line : testing::lines_of(run.out)) {
    if (line.find("malformed request") != std::string::npos) {
      malformed.push_back(line);
      continue;
    }
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("id") && value["id"].is_number_integer()) {
      answers[value["id"].get<int>()].push_back(line);
    } else if (!value.is_object() || !value.contains("event")) {
      strays.push_back(line);
    }
  }
  std::vector<std::string> unanswered, twice, wrong, unasked;
  for (const auto& [id, allow] : allowed) {
    const auto it = answers.find(id);
    if (it == answers.end()) {
      if (!allow.optional) unanswered.push_back(std::to_string(id));
      continue;
    }
    if (it->second.size() > 1) twice.push_back(it->second[0] + " and " + it->second[1]);
    for (const auto& line : it->second) {
      if (!allows(allow, line)) wrong.push_back(line);
    }
  }
  for (const auto& [id, lines] : answers) {
    if (!allowed.contains(id)) unasked.push_back(lines.front());
  }
  EXPECT_TRUE(unanswered.empty()) << unanswered.size()
                                  << " calls never answered, ids:" << first_of(unanswered);
  EXPECT_TRUE(twice.empty()) << twice.size() << " calls answered twice:" << first_of(twice);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " answers not allowed:" << first_of(wrong);
  EXPECT_TRUE(unasked.empty()) << unasked.size() << " answers to no call:" << first_of(unasked);
  EXPECT_TRUE(malformed.empty()) << malformed.size()
                                 << " lines answered as malformed:" << first_of(malformed);
  EXPECT_TRUE(strays.empty()) << strays.size() << " output lines that are neither an answer "
                              << "nor an event:" << first_of(strays);
  EXPECT_EQ(runs_announced(run.out), runs) << "runs that announced themselves";
}

// Once the restart has settled (the new run is up and every call read is answered), the new
// run answers the next line; then the input ends.
ProgramRun new_run_takes_the_next_line(RunningProgram& program, AllowedAnswers& allowed) {
  const bool settled = program.wait_for_output(
      [&](const std::string& out) { return runs_announced(out) == 2 && answers_all(out, allowed); },
      kStepLimit);
  EXPECT_TRUE(settled) << "no new run, or calls left unanswered";
  if (settled) {
    const int next = 1'000'000;
    program.send(greet_line(next, "Bo"));
    allowed[next] = {{greeted(next, "Bo")}};
    EXPECT_TRUE(program.wait_for_output(greeted(next, "Bo"), kStepLimit))
        << "the new run did not answer the next line";
  }
  program.close_input();
  return program.finish(kRunLimit);
}

// What a restart case did: the run, and what it allows each call it sent to be answered with.
struct Restarted {
  ProgramRun run;
  AllowedAnswers allowed;
};

struct RestartCase {
  std::string name;
  std::chrono::milliseconds end_wait;  // the bound of the restart's (and the end's) wait
  int status;                          // how the program ends
  int runs;                            // 2 once it restarted; 1 when an end won
  // Drives the program, started with `env`, through the case.
  std::function<void(const std::map<std::string, std::string>& env, Restarted& done)> drive;
};

void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }

const std::vector<std::string> kTestBuild = {KELMO_TEST_CA_BINARY, "--headless"};

// A restart, then a line cut in two: the second half comes in a write of its own with more
// lines after it, once the program has read the first (`stall`: only once the new run is up,
// however long that takes).
void restart_then_half_a_line(const std::map<std::string, std::string>& env, Restarted& done,
                              bool stall) {
  RunningProgram program(kTestBuild, env);
  ASSERT_TRUE(program.wait_for_output(kUpdateStatus, kStepLimit));
  const std::string line = greet_line(1);
  const auto cut = line.size() / 2;
  program.send(std::string(kRestartLine) + line.substr(0, cut));
  done.allowed[0] = restart_answered();
  if (stall) {
    ASSERT_TRUE(program.wait_for_output(
        [](const std::string& out) { return runs_announced(out) == 2; }, kStepLimit))
        << "a half line held the restart";
  } else {
    ASSERT_TRUE(program.wait_until_input_read(kStepLimit));
  }
  // The old run never had the whole line, nor hands out any after the restart's: the new run
  // answers them.
  done.allowed[1] = greeted_by_the_new_run(1);
  std::string rest = line.substr(cut);
  for (int id = 2; id <= 20; ++id) {
    rest += greet_line(id);
    done.allowed[id] = greeted_by_the_new_run(id);
  }
  program.send(rest);
  done.run = new_run_takes_the_next_line(program, done.allowed);
}

enum class Feed { File, Cat, Pipe, Chunks };

// A restart and 5,000 greets after it, all the input there is: from a file as the program's
// standard input, through a pipe that `cat` fills from it, through the test's own pipe, or in
// writes of random sizes, each read before the next is written, so that lines are cut anywhere.
// Each greet is answered by the new run.
void restart_then_pipelined_greets(const std::map<std::string, std::string>& env, Restarted& done,
                                   Feed feed) {
  std::string input(kRestartLine);
  done.allowed[0] = restart_answered();
  for (int id = 1; id <= 5000; ++id) {
    input += greet_line(id);
    done.allowed[id] = greeted_by_the_new_run(id);
  }
  if (feed == Feed::Chunks) {
    RunningProgram program(kTestBuild, env);
    ASSERT_TRUE(program.wait_for_output(kUpdateStatus, kStepLimit));
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<std::size_t> size(1, 2 * PIPE_BUF);
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t chunk = std::min(size(random), input.size() - at);
      program.send(std::string_view(input).substr(at, chunk));
      ASSERT_TRUE(program.wait_until_input_read(kStepLimit));
      at += chunk;
    }
    program.close_input();
    done.run = program.finish(kRunLimit);
    return;
  }
  testing::ProgramOptions options;
  if (feed != Feed::Pipe) {
    options.input_file = std::filesystem::path(env.at("HOME")) / "requests";
    std::ofstream(options.input_file, std::ios::binary) << input;
    options.input_through_cat = feed == Feed::Cat;
  }
  RunningProgram program(kTestBuild, env, true, options);
  if (feed == Feed::Pipe) {
    program.send(input);
    program.close_input();
  }
  done.run = program.finish(kRunLimit);
}

std::vector<RestartCase> restart_cases() {
  using Env = std::map<std::string, std::string>;
  return {
      {"LinesAfterItInTheSameWrite", 300ms, 0, 2,
       [](const Env& env, Restarted& done) {
         RunningProgram program(kTestBuild, env);
         ASSERT_TRUE(program.wait_for_output(kUpdateStatus, kStepLimit));
         std::string burst(kRestartLine);
         done.allowed[0] = restart_answered();
         for (int id = 1; id <= 20; ++id) {
           burst += greet_line(id);
           done.allowed[id] = greeted_by_the_new_run(id);
         }
         program.send(burst);  // less than PIPE_BUF: one write
         done.run = new_run_takes_the_next_line(program, done.allowed);
       }},
      {"ALineBegunBeforeItCompletedByAWriteWithMoreLines", 300ms, 0, 2,
       [](const Env& env, Restarted& done) { restart_then_half_a_line(env, done, false); }},
      {"AHalfLineStalledLongerThanTheWait", 300ms, 0, 2,
       [](const Env& env, Restarted& done) { restart_then_half_a_line(env, done, true); }},
      {"PipelinedGreetsFromAFileAsStandardInput", 300ms, 0, 2,
       [](const Env& env, Restarted& done) {
         restart_then_pipelined_greets(env, done, Feed::File);
       }},
      {"PipelinedGreetsThroughAPipeFedByCat", 300ms, 0, 2,
       [](const Env& env, Restarted& done) {
         restart_then_pipelined_greets(env, done, Feed::Cat);
       }},
      {"PipelinedGreetsThroughTheClientsOwnPipe", 300ms, 0, 2,
       [](const Env& env, Restarted& done) {
         restart_then_pipelined_greets(env, done, Feed::Pipe);
       }},
      {"PipelinedGreetsInWritesOfRandomSizes", 300ms, 0, 2,
       [](const Env& env, Restarted& done) {
         restart_then_pipelined_greets(env, done, Feed::Chunks);
       }},
      // The exit after the restart line goes to the new run, which ends with its code.
      {"AnExitRightAfterItEndsTheNewRun", 300ms, 5, 2,
       [](const Env& env, Restarted& done) {
         RunningProgram program(kTestBuild, env);
         ASSERT_TRUE(program.wait_for_output(kUpdateStatus, kStepLimit));
         program.send(std::string(kRestartLine) +
                      R"({"id":1,"cmd":"plugin:process|exit","args":{"code":5}})"
                      "\n");
         done.allowed[0] = restart_answered();
         done.allowed[1] = {{R"({"id":1,"ok":null})"}};
         done.run = program.finish(kStepLimit);  // the input stays open
       }},
      {"AnExitRightBeforeItWins", 300ms, 5, 1,
       [](const Env& env, Restarted& done) {
         RunningProgram program(kTestBuild, env);
         ASSERT_TRUE(program.wait_for_output(kUpdateStatus, kStepLimit));
         program.send(R"({"id":1,"cmd":"plugin:process|exit","args":{"code":5}})"
                      "\n" +
                      std::string(kRestartLine));
         done.allowed[1] = {{R"({"id":1,"ok":null})"}};
         done.allowed[0] = restart_refused();
         done.run = program.finish(kStepLimit);  // the input stays open
       }},
      // The restart waits for a health check that the server never answers (the check gives up
      // after 5 s, well within the wait): TERM comes while it waits.
      {"TermWhileItWaitsForARunningCallWins", 20'000ms, 128 + SIGTERM, 1,
       [](const Env& env, Restarted& done) {
         testing::HttpServer silent([](const std::string&) {
           testing::HttpReply reply;
           reply.never_answer = true;
           return reply;
         });
         RunningProgram program(kTestBuild, env);
         ASSERT_TRUE(program.wait_for_output(kUpdateStatus, kStepLimit));
         program.send(nlohmann::json{{"id", 1},
                                     {"cmd", "check_server_reachable"},
                                     {"args", {{"server_url", silent.base()}}}}
                          .dump() +
                      "\n");
         done.allowed[1] = {{R"({"id":1,"ok":false})"}};
         ASSERT_TRUE(program.wait_for_output(
             [&](const std::string&) { return !silent.targets().empty(); }, kStepLimit))
             << "the health check never reached the server";
         program.send(kRestartLine);
         done.allowed[0] = restart_refused();
         ASSERT_TRUE(program.wait_until_input_read(kStepLimit));
         ASSERT_TRUE(program.send_signal(SIGTERM, kStepLimit));
         done.run = program.finish(kStepLimit);  // the input stays open
       }},
      // A sign-in waits for the browser's redirect on 127.0.0.1:44567, which never comes: the
      // restart refuses it at the bound. The browser is a program that does nothing.
      {"LoopbackSignInWaiting", 300ms, 0, 2,
       [](const Env& base, Restarted& done) {
         Env env = base;
         env["BROWSER"] = "true";
         for (const char* name :
              {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) {
           env[name] = testing::kUnset;
         }
         RunningProgram program(kTestBuild, env);
         ASSERT_TRUE(program.wait_for_output(kUpdateStatus, kStepLimit));
         const std::string auth_url =
             "https://id.example/authorize?client_id=kelmo&state=s&redirect_uri=http%3A%2F%2F127."
             "0.0.1%3A44567%2Fauth%2Fcallback%2Fgithub";
         program.send(nlohmann::json{{"id", 1},
                                     {"cmd", "oauth_loopback_authorize"},
                                     {"args", {{"auth_url", auth_url}}}}
                          .dump() +
                      "\n");
         ASSERT_TRUE(program.wait_for_error_output("for the sign-in redirect", kStepLimit))
             << "the sign-in did not start listening";
         program.send(kRestartLine);
         done.allowed[0] = restart_answered();
         done.allowed[1] = {{refused(1, kRestarting)}};
         done.run = new_run_takes_the_next_line(program, done.allowed);
       }},
  };
}

class ProcessRestart : public ::testing::TestWithParam<RestartCase> {};

// Every call read before a restart and handed out is answered once by the old run (its result,
// or refused if it had not started or was still running at the bound); every byte read and not
// handed out goes to the new run, which answers those lines; the restart answers itself just
// before the process is replaced, and the new run announces itself. An end asked for first
// wins: the program ends with its status and does not run again.
TEST_P(ProcessRestart, AnswersEveryCallItReadOnceAcrossBothRuns) {
  const RestartCase& c = GetParam();
  testing::TempDir home;
  Restarted done;
  c.drive(bounded_environment(home.path(), c.end_wait, c.end_wait), done);
  if (HasFatalFailure()) return;
  EXPECT_EQ(done.run.signal, 0) << "killed: the program did not end by itself";
  EXPECT_EQ(done.run.exit_status, c.status) << last_records(done.run.err);
  expect_each_call_answered_once(done.run, done.allowed, c.runs);
}

INSTANTIATE_TEST_SUITE_P(Restart, ProcessRestart, ::testing::ValuesIn(restart_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- an end: nothing outside the program holds it ---------------------------------------------

// The bounds the end tests set, and the slack over them that a run is given before it is killed
// (and fails on its status).
constexpr auto kShortWait = 1'000ms;
constexpr auto kEndSlack = 5s;

// TERM while the program's standard output is a pipe nobody reads, filled by the answers to
// many greets: the answers waiting to be written do not hold the end, which folds the log and
// leaves with the signal's status.
TEST(Process, AStopSignalEndsInOrderWhileStandardOutputIsFullAndUnread) {
  testing::TempDir home;
  testing::ProgramOptions options;
  options.line_at_a_time = true;  // standard error is read by a thread of its own
  options.output_pipe_bytes = 16 * 1024;
  RunningProgram program(kTestBuild, bounded_environment(home.path(), kShortWait, kShortWait), true,
                         options);
  for (;;) {
    const auto line = program.read_line(kStepLimit);
    ASSERT_TRUE(line) << "the program did not start";
    if (*line == kUpdateStatus) break;
  }
  // From here on nobody reads the answers. Three times as many greets as the pipe holds answers
  // to, and few enough that their lines fit the input pipe, so that no write of the test's waits.
  for (int id = 1; id <= 1000; ++id) ASSERT_TRUE(program.send_line(greet_request(id)));
  // Full for any writer: a write of up to PIPE_BUF bytes waits for room for all of it, a larger
  // one fills the pipe.
  const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
  while (program.output_waiting() + PIPE_BUF <= program.output_capacity()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the output never filled";
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(program.send_signal(SIGTERM, kStepLimit));
  const ProgramRun run = program.wait_for_end(kShortWait + kShortWait + kEndSlack);
  EXPECT_EQ(run.signal, 0) << "killed: the full output held the end";
  EXPECT_EQ(run.exit_status, 128 + SIGTERM) << last_records(run.err);
  const std::filesystem::path log = database_of(home.path()).string() + "-wal";
  EXPECT_TRUE(!std::filesystem::exists(log) || std::filesystem::file_size(log) == 0)
      << "the write-ahead log was not folded: " << std::filesystem::file_size(log) << " bytes";
}

// Another program holds the database's write lock while edits come in, and TERM comes: the
// end keeps its bound (the edits still waiting for the lock are refused, the log cannot be
// folded), and a second TERM during the end leaves at once; either way kelmo.db with its log
// holds every acknowledged edit.
TEST(Process, AnotherProgramHoldingTheWriteLockDoesNotHoldTheEnd) {
  struct Case {
    const char* name;
    std::chrono::milliseconds bounds;  // the end's wait and the fold's budget each
    bool second_signal;
  };
  for (const Case c : {Case{"one TERM", kShortWait, false},
                       // Bounds long enough that only the second signal explains a quick end.
                       Case{"a second TERM", 20'000ms, true}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    RunningProgram program(kTestBuild, bounded_environment(home.path(), c.bounds, c.bounds));
    ASSERT_TRUE(program.wait_for_output(kUpdateStatus, kStepLimit));
    std::string edits;
    for (int n = 1; n <= 8; ++n) edits += create_page_line(n);
    program.send(edits);
    ASSERT_TRUE(program.wait_for_output(
        [](const std::string& out) { return acknowledged_pages(out).size() == 8; }, kStepLimit));

    sqlite3* opened = nullptr;
    const int open_status = sqlite3_open(database_of(home.path()).c_str(), &opened);
    // Closing it rolls the transaction back.
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(opened, sqlite3_close);
    ASSERT_EQ(open_status, SQLITE_OK);
    sqlite3_busy_timeout(holder.get(), 10'000);
    ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(holder.get());
    edits.clear();
    for (int n = 101; n <= 132; ++n) edits += create_page_line(n);
    program.send(edits);
    ASSERT_TRUE(program.wait_until_input_read(kStepLimit));
    ASSERT_TRUE(program.send_signal(SIGTERM, kStepLimit));
    // The first TERM was taken: the second comes during the end.
    if (c.second_signal) {
      ASSERT_TRUE(program.send_signal(SIGTERM, kStepLimit));
    }
    const ProgramRun run = program.finish(
        c.second_signal ? kEndSlack
                        : std::chrono::ceil<std::chrono::seconds>(c.bounds + c.bounds + kEndSlack));
    EXPECT_EQ(run.signal, 0) << "killed: the lock held the end";
    EXPECT_EQ(run.exit_status, 128 + SIGTERM) << last_records(run.err);
    // Copied while the lock is still held, before closing it could fold the log.
    expect_every_acknowledged_edit_in(
        testing::copy_database_with_log(database_of(home.path()), home / "copy"), run);
  }
}

// ---- an output nobody reads holds the reader, and the memory stays flat ------------------------

// A field of /proc/<pid>/<file> ("VmRSS:" of status, "pos:" of fdinfo/0), as a number.
std::uint64_t proc_field(pid_t pid, const std::string& file, std::string_view field) {
  const std::string text =
      testing::read_file(std::filesystem::path("/proc") / std::to_string(pid) / file);
  const auto at = text.find(field);
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + field.size()));
}

// Far more requests than the program may read ahead, from a file as its standard input, while
// nobody reads its standard output: the reader stops at the read-ahead's limits, so the input
// it takes and its resident size stay flat, and TERM still ends it in order.
TEST(Process, AnOutputNobodyReadsStopsTheReaderAndHoldsTheMemory) {
  struct Case {
    const char* name;
    std::function<std::string(int id)> line;
    int lines;
    std::uint64_t most_taken;  // bytes of input
  };
  const std::string name(100, 'n');
  const std::string body(10'000, 'A');  // base64 of 7,500 bytes
  const Case cases[] = {
      {"greets with long names", [&](int id) { return greet_line(id, name); }, 300'000,
       std::uint64_t{4} << 20},
      {"10 KB scheme requests",
       [&](int id) {
         return R"({"id":)" + std::to_string(id) +
                R"(,"scheme":{"uri":"kelmo-local://localhost/none.jpg","method":"GET","headers":{},"body":")" +
                body + "\"}}\n";
       },
       3'000, 1'000 * 10'100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    testing::ProgramOptions options;
    options.line_at_a_time = true;  // nothing reads standard output; standard error is read
    options.output_pipe_bytes = 16 * 1024;
    options.input_file = home / "requests";
    {
      std::ofstream input(options.input_file, std::ios::binary);
      for (int id = 1; id <= c.lines; ++id) input << c.line(id);
    }
    RunningProgram program(kTestBuild, bounded_environment(home.path(), kShortWait, kShortWait),
                           true, options);
    // The reader stops once the read-ahead is full: the input it took stays the same for a
    // second (a sanitizer build takes longer to get there).
    const auto taken_now = [&] { return proc_field(program.pid(), "fdinfo/0", "pos:"); };
    std::uint64_t taken = taken_now();
    const auto give_up = std::chrono::steady_clock::now() + kStepLimit;
    for (int same = 0; same < 4 && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(250ms);
      const auto now = taken_now();
      same = now == taken ? same + 1 : 0;
      taken = now;
    }
    const auto resident = proc_field(program.pid(), "status", "VmRSS:");  // KiB
    std::this_thread::sleep_for(2s);
    const auto taken_later = taken_now();
    const auto resident_later = proc_field(program.pid(), "status", "VmRSS:");
    EXPECT_GT(taken, 0u) << "the program read nothing";
    EXPECT_LE(taken_later, c.most_taken) << "input taken while nobody reads the answers";
    EXPECT_EQ(taken_later, taken) << "the reader went on reading";
    // (AddressSanitizer keeps what the program frees aside for a while: not measured there.)
    if (!KELMO_TEST_SLOW_SANITIZER) {
      EXPECT_LT(resident_later, 120u * 1024) << "KiB resident";
      EXPECT_LT(resident_later, resident + 8 * 1024) << "KiB resident grew";
    }
    ASSERT_TRUE(program.send_signal(SIGTERM, kStepLimit));
    const ProgramRun run = program.wait_for_end(kShortWait + kShortWait + kEndSlack);
    EXPECT_EQ(run.signal, 0) << "killed: the unread output held the end";
    EXPECT_EQ(run.exit_status, 128 + SIGTERM) << last_records(run.err);
  }
}

// ---- a refusal at a bound is true ---------------------------------------------------------------

// Another program holds the write lock while an edit waits for it, and a restart's or an end's
// wait reaches its bound: the edit is answered once, and when it is refused, no kelmo.db holds it
// even after the lock is let go.
TEST(Process, AnEditWaitingOnAnotherProgramsLockAtABoundIsAnsweredOnceAndTruly) {
  struct Case {
    const char* name;
    bool restart;
    int status;
    std::string_view refusal;
  };
  for (const Case c : {Case{"a restart", true, 0, kRestarting},
                       Case{"an end", false, 128 + SIGTERM, "the program is ending"}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    RunningProgram program(kTestBuild, bounded_environment(home.path(), 300ms, kShortWait));
    ASSERT_TRUE(program.wait_for_output(kUpdateStatus, kStepLimit));
    program.send(create_page_line(1));
    ASSERT_TRUE(program.wait_for_output(
        [](const std::string& out) { return acknowledged_pages(out).size() == 1; }, kStepLimit));

    sqlite3* opened = nullptr;
    const int open_status = sqlite3_open(database_of(home.path()).c_str(), &opened);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(opened, sqlite3_close);
    ASSERT_EQ(open_status, SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(holder.get());
    program.send(create_page_line(2));
    ASSERT_TRUE(program.wait_until_input_read(kStepLimit));
    std::this_thread::sleep_for(50ms);  // the edit waits for the lock
    if (c.restart) {
      program.send(kRestartLine);
    } else {
      ASSERT_TRUE(program.send_signal(SIGTERM, kStepLimit));
    }
    ASSERT_TRUE(program.wait_for_output(R"({"id":2,)", kStepLimit)) << "the edit got no answer";
    holder.reset();  // the lock is let go: an edit still at work would commit now
    if (c.restart) {
      ASSERT_TRUE(program.wait_for_output(
          [](const std::string& out) { return runs_announced(out) == 2; }, kStepLimit));
      program.close_input();
    }
    const ProgramRun run = program.finish(kStepLimit);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_status, c.status) << last_records(run.err);
    const auto answers = std::ranges::count_if(testing::lines_of(run.out), [](const auto& line) {
      return line.starts_with(R"({"id":2,)");
    });
    EXPECT_EQ(answers, 1) << run.out;
    // Refused by the bound, or failed on its own as its work was stopped: either way an error.
    const bool refused_edit = run.out.find(refused(2, c.refusal)) != std::string::npos ||
                              run.out.find(refused(2, kChangesStopped)) != std::string::npos;
    const auto copy = testing::copy_database_alone(database_of(home.path()), home / "copy");
    ASSERT_TRUE(copy.intact);
    const bool stored = std::ranges::find(copy.pages, "page-2") != copy.pages.end();
    EXPECT_NE(refused_edit, stored)
        << (refused_edit ? "refused, yet stored" : "answered, yet lost") << "\n"
        << run.out;
  }
}

// Another process holds the log file's lock: a call is still answered within a second, and the
// end of input still ends the program.
TEST(Process, AnotherProcessHoldingTheLogFilesLockStallsNothing) {
  testing::TempDir home;
  RunningProgram program({KELMO_BINARY, "--headless"}, testing::headless_environment(home.path()));
  ASSERT_TRUE(program.wait_for_output(kUpdateStatus, kStepLimit));
  // An open file description of the test's own is another holder to the program.
  const auto log_file = home / ".local/state/app.kelmo.desktop/Kelmo.log";
  const int held = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0) << log_file;
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  for (int id = 1; id <= 3; ++id) {
    program.send(greet_line(id));
    EXPECT_TRUE(program.wait_for_output(greeted(id), 1s)) << "a call waited for the log's lock";
  }
  program.close_input();
  const ProgramRun run = program.finish(kEndSlack);
  EXPECT_EQ(run.signal, 0) << "killed: the log's lock held the end";
  EXPECT_EQ(run.exit_status, 0) << last_records(run.err);
  ::close(held);
}

std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> names;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    auto name = testing::read_file(task.path() / "comm");
    if (name.ends_with('\n')) name.pop_back();
    names.insert(name);
  }
  return names;
}

// The threads the program starts carry names of their own, so that system tools tell them apart
// (the process keeps its own name: Startup's ProcessName test). The console's writer runs from
// the start; the pools start threads as work comes: one call answered, one bridge thread, no
// runtime thread, and the database pool's thread only once a second call uses the database.
TEST(Process, NamesTheThreadsItStarts) {
  testing::TempDir home;
  RunningProgram program({KELMO_BINARY, "--headless"}, testing::headless_environment(home.path()));
  // The update status comes at the end of set-up, when every long-lived thread runs.
  ASSERT_TRUE(program.wait_for_output(R"("event":"update-status")", kRunLimit));
  program.send(R"({"id": 1, "cmd": "get_cached_page", "args": {"page_id": "p"}})"
               "\n");
  ASSERT_TRUE(program.wait_for_output(R"({"id":1,)", kRunLimit));
  auto names = thread_names(program.pid());
  for (const char* name : {"kelmo-desktop", "console", "bridge-1"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  for (const char* name : {"bridge-2", "runtime-1", "scheme-1", "db-pool"}) {
    EXPECT_FALSE(names.contains(name)) << name;
  }
  program.send(R"({"id": 2, "cmd": "get_cached_page", "args": {"page_id": "p"}})"
               "\n");
  ASSERT_TRUE(program.wait_for_output(R"({"id":2,)", kRunLimit));
  // The thread names itself once it runs, which may be a moment after the call.
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (!thread_names(program.pid()).contains("db-pool") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(thread_names(program.pid()).contains("db-pool"));
  program.close_input();
  EXPECT_EQ(program.finish(kRunLimit).exit_status, 0);
}

}  // namespace
}  // namespace kelmo
