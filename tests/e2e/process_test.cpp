// The headless program as a process: how it ends when asked to, and how it shows itself to the
// system while it runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"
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

std::filesystem::path database_of(const std::filesystem::path& home) {
  return home / ".local/share/app.kelmo.desktop/kelmo.db";
}

// Every acknowledged page is in the copy of kelmo.db alone, with its queued edit.
void expect_every_acknowledged_edit_in_the_file_alone(const std::filesystem::path& home,
                                                      const ProgramRun& run) {
  const auto acknowledged = acknowledged_pages(run.out);
  const auto alone = testing::copy_database_alone(database_of(home), home / "copy");
  std::vector<std::string> missing;
  std::set_difference(acknowledged.begin(), acknowledged.end(), alone.pages.begin(),
                      alone.pages.end(), std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << acknowledged.size()
                               << " acknowledged pages missing, the first " << missing.front();
  missing.clear();
  std::set_difference(acknowledged.begin(), acknowledged.end(), alone.queued.begin(),
                      alone.queued.end(), std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " acknowledged edits not queued";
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

// A restart answers every call it has read before the new run takes over: those that ran, or
// the refusal of those that had not started. The new run then answers what comes next.
TEST(Process, RestartAnswersEveryCallAlreadyReadAndTheNewRunTakesTheNextLine) {
  testing::TempDir home;
  RunningProgram program({KELMO_BINARY, "--headless"}, testing::headless_environment(home.path()));
  ASSERT_TRUE(program.wait_for_output(R"("event":"update-status")", kRunLimit));
  std::string input = R"({"id":0,"cmd":"plugin:process|restart"})"
                      "\n";
  for (int n = 1; n <= 20; ++n) {
    input += R"({"id":)" + std::to_string(n) + R"(,"cmd":"greet","args":{"name":"Ada"}})" + "\n";
  }
  program.send(input);
  auto answered = [](const std::string& out, int id) {
    return out.find(R"({"id":)" + std::to_string(id) + ",") != std::string::npos;
  };
  ASSERT_TRUE(program.wait_for_output(
      [&](const std::string& out) {
        for (int n = 1; n <= 20; ++n) {
          if (!answered(out, n)) return false;
        }
        return true;
      },
      kRunLimit))
      << "not every greet was answered";
  // The new run says it is up with its own update status; then it takes the next line.
  ASSERT_TRUE(program.wait_for_output(
      [](const std::string& out) {
        const auto first = out.find(R"("event":"update-status")");
        return first != std::string::npos &&
               out.find(R"("event":"update-status")", first + 1) != std::string::npos;
      },
      kRunLimit))
      << "the program did not start again";
  program.send(R"({"id":21,"cmd":"greet","args":{"name":"Bo"}})"
               "\n");
  ASSERT_TRUE(program.wait_for_output(R"({"id":21,"ok":"Hello, Bo! Welcome to Kelmo Desktop."})",
                                      kRunLimit));
  program.close_input();
  const ProgramRun run = program.finish(kRunLimit);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  for (int n = 1; n <= 20; ++n) {
    const std::string id = R"({"id":)" + std::to_string(n) + ",";
    const auto at = run.out.find(id);
    ASSERT_NE(at, std::string::npos) << n;
    const auto line = run.out.substr(at, run.out.find('\n', at) - at);
    EXPECT_TRUE(line == id + R"("ok":"Hello, Ada! Welcome to Kelmo Desktop."})" ||
                line == id + R"("err":"the program is restarting"})")
        << line;
    EXPECT_EQ(run.out.find(id, at + 1), std::string::npos) << "answered twice: " << n;
  }
  EXPECT_NE(run.out.find(R"({"id":0,"ok":null})"), std::string::npos) << "the restart answers";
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
// (the process keeps its own name: Startup's ProcessName test). The pools start threads as work
// comes: one call answered, one bridge thread, no runtime thread, and the database pool's thread
// only once a second call uses the database.
TEST(Process, NamesTheThreadsItStarts) {
  testing::TempDir home;
  RunningProgram program({KELMO_BINARY, "--headless"}, testing::headless_environment(home.path()));
  // The update status comes at the end of set-up, when every long-lived thread runs.
  ASSERT_TRUE(program.wait_for_output(R"("event":"update-status")", kRunLimit));
  program.send(R"({"id": 1, "cmd": "get_cached_page", "args": {"page_id": "p"}})"
               "\n");
  ASSERT_TRUE(program.wait_for_output(R"({"id":1,)", kRunLimit));
  auto names = thread_names(program.pid());
  for (const char* name : {"kelmo-desktop", "bridge-1"}) {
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
