// TERM, INT and HUP around a restart, seen from outside: none is lost with the image that the
// restart replaces, none meets its default action in the run that replaces it, and each ends
// the program in order with 128 + its number, the database's log folded into kelmo.db.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using namespace std::chrono_literals;
using testing::ProgramRun;
using testing::RunningProgram;

// Bounds of runs that should end by themselves: one that hangs is killed there and fails on its
// status, not on its time.
constexpr auto kRunLimit = 60s;
constexpr auto kStepLimit = 30s;
// The end's bounds: only a run whose end waits for something it should not would reach them.
constexpr auto kEndWait = 1'000ms;
constexpr auto kFoldBudget = 2'000ms;

const std::vector<std::string> kTestBuild = {KELMO_TEST_CA_BINARY, "--headless"};
// How each run says it is up (the update check is skipped).
constexpr std::string_view kUpdateStatus =
    R"({"event":"update-status","payload":{"phase":"upToDate"}})";
constexpr std::string_view kRestartRequest = R"({"id":0,"cmd":"plugin:process|restart"})";

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

testing::ProgramOptions line_at_a_time() {
  testing::ProgramOptions options;
  options.line_at_a_time = true;
  return options;
}

// Reads the program's output until the run says it is up.
bool wait_until_up(RunningProgram& program) {
  for (;;) {
    const auto line = program.read_line(kStepLimit);
    if (!line) return false;
    if (*line == kUpdateStatus) return true;
  }
}

// Whether kelmo.db alone, without its write-ahead log, holds the schema: the log was folded.
bool schema_in_the_file_alone(const std::filesystem::path& home) {
  const auto copy = testing::copy_database_alone(testing::database_of(home), home / "copy");
  return copy.intact && std::ranges::find(copy.tables, "pages") != copy.tables.end();
}

struct RaceRun {
  int signal = 0;
  std::chrono::microseconds delay{};
  ProgramRun run;
  bool up = false;
  bool schema = false;
};

// A stop signal 0 to 3 ms after a restart line: it comes while the restart answers its calls,
// just before the exec, during it, or to the new run before it is ready. Whichever, the program
// ends in order with the signal's status, and never serves on.
TEST(Signals, AStopSignalJustAfterARestartEndsInOrder) {
  constexpr int kRunsPerSignal = 15;
  constexpr int kSideBySide = 4;
  std::vector<RaceRun> runs;
  for (int round = 0; round < kRunsPerSignal; ++round) {
    for (int signal : kStopSignals) {
      RaceRun race;
      race.signal = signal;
      // Spread over 0 to 3 ms, in steps that fall on different moments of the restart.
      race.delay = std::chrono::microseconds((static_cast<int>(runs.size()) * 211) % 3'001);
      runs.push_back(std::move(race));
    }
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < runs.size(); i = next++) {
      RaceRun& race = runs[i];
      testing::TempDir home;
      RunningProgram program(kTestBuild,
                             testing::bounded_environment(home.path(), kEndWait, kFoldBudget), true,
                             line_at_a_time());
      race.up = wait_until_up(program);
      if (!race.up) {
        race.run = program.finish(kRunLimit);
        continue;
      }
      program.send_line(kRestartRequest);
      std::this_thread::sleep_for(race.delay);
      ::kill(program.pid(), race.signal);
      // Standard input ends here: a run that lost the signal ends with 0 at the end of input.
      race.run = program.finish(kRunLimit);
      race.schema = schema_in_the_file_alone(home.path());
    }
  };
  std::vector<std::thread> workers;
  for (int n = 0; n < kSideBySide; ++n) workers.emplace_back(work);
  for (auto& worker : workers) worker.join();

  for (const RaceRun& race : runs) {
    SCOPED_TRACE(std::string(strsignal(race.signal)) + " " + std::to_string(race.delay.count()) +
                 " us after the restart line");
    ASSERT_TRUE(race.up) << "the program did not start: " << race.run.err;
    EXPECT_EQ(race.run.signal, 0) << "killed by the signal's default action";
    EXPECT_EQ(race.run.exit_status, 128 + race.signal) << race.run.err;
    EXPECT_TRUE(race.schema) << "kelmo.db alone lacks the schema: the log was not folded";
  }
}

// A greet whose answer, line feed included, is `bytes` long.
std::string greet_answered_in(int id, std::size_t bytes) {
  const std::string head = R"({"id":)" + std::to_string(id) + R"(,"ok":"Hello, )";
  const std::string tail = R"(! Welcome to Kelmo Desktop."})";
  const std::string name(bytes - head.size() - tail.size() - 1, 'a');
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":"greet","args":{"name":")" + name + R"("}})";
}

// The restart's own answer waits on a standard output that is full and unread; the signal
// comes then, and the reader reads again. The end asked for wins: no new run starts, and a
// line sent after the signal is not answered.
TEST(Signals, AStopSignalWhileTheRestartsAnswerWaitsOnAFullOutputEndsIt) {
  for (int signal : kStopSignals) {
    SCOPED_TRACE(strsignal(signal));
    testing::TempDir home;
    testing::ProgramOptions options = line_at_a_time();
    options.output_pipe_bytes = 16 * 1024;
    RunningProgram program(kTestBuild,
                           testing::bounded_environment(home.path(), kEndWait, kFoldBudget), true,
                           options);
    ASSERT_TRUE(wait_until_up(program)) << "the program did not start";
    // Answers of a page each fill the pipe whole, every one written, so that the next write,
    // the restart's own answer, is the one that waits.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t capacity = program.output_capacity();
    for (std::size_t id = 1; id <= capacity / page; ++id) {
      ASSERT_TRUE(program.send_line(greet_answered_in(static_cast<int>(id), page)));
    }
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    while (program.output_waiting() + PIPE_BUF <= capacity) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the output never filled";
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(program.send_line(kRestartRequest));
    ASSERT_TRUE(program.wait_until_input_read(kStepLimit));
    // Time for the restart to reach its answer; earlier, the signal only finds it sooner.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(program.send_signal(signal, kStepLimit));
    ASSERT_TRUE(program.send_line(R"({"id":99,"cmd":"greet","args":{"name":"late"}})"));
    std::vector<std::string> lines;
    while (auto line = program.read_line(kRunLimit)) lines.push_back(std::move(*line));
    const ProgramRun run = program.finish(kRunLimit);
    EXPECT_EQ(run.signal, 0) << "killed by the signal's default action";
    EXPECT_EQ(run.exit_status, 128 + signal) << run.err;
    EXPECT_EQ(std::ranges::count(lines, std::string(kUpdateStatus)), 0) << "a new run started";
    EXPECT_TRUE(std::ranges::none_of(lines, [](const std::string& line) {
      return line.starts_with(R"({"id":99,)");
    })) << "a line sent after the signal was answered";
    EXPECT_TRUE(schema_in_the_file_alone(home.path()));
  }
}

}  // namespace
}  // namespace kelmo
