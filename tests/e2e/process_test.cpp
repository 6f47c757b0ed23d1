// The headless program as a process: how it ends when asked to, and how it shows itself to the
// system while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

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

// A caller writes its first line as soon as the program starts: the thread that runs it is
// already there when set-up ends, before any line is read.
TEST(Process, StartsTheCallThreadBeforeTheFirstLine) {
  testing::TempDir home;
  RunningProgram program({KELMO_BINARY, "--headless"}, testing::headless_environment(home.path()));
  ASSERT_TRUE(program.wait_for_output(R"("event":"update-status")", kRunLimit));
  // The thread names itself once it runs, which may be a moment after set-up returns.
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  while (!thread_names(program.pid()).contains("bridge-1") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const auto names = thread_names(program.pid());
  EXPECT_TRUE(names.contains("bridge-1"));
  EXPECT_FALSE(names.contains("bridge-2"));
  program.close_input();
  EXPECT_EQ(program.finish(kRunLimit).exit_status, 0);
}

}  // namespace
}  // namespace kelmo
