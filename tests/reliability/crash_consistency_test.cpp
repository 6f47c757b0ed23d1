// Crash consistency: the program applies a stream of local edits while it is killed (SIGKILL)
// at a random moment. Whatever the moment, the file left behind must be sound, hold every edit
// the program answered together with its queue entry, hold nothing half-applied (a change
// without its queue entry or the other way round), and start the program normally.
//
// The judge is a reference run of the same stream that nobody kills: the data after each of
// its answers. A killed run that answered k edits must hold exactly the reference data after k
// edits, or after k + 1 when the edit in flight committed before its answer went out.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reliability/db_snapshot.h"
#include "reliability/edit_stream.h"
#include "support/program.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The sanitizer builds start and run several times slower: a longer window to aim in.
#if KELMO_TEST_SLOW_SANITIZER
constexpr std::chrono::microseconds kKillWindow = 1000ms;
#else
constexpr std::chrono::microseconds kKillWindow = 300ms;
#endif
constexpr int kDefaultRuns = 20;

// The suite kills the program 20 times; scripts/crash asks for more through KELMO_CRASH_RUNS.
int kill_runs() {
  const char* text = std::getenv("KELMO_CRASH_RUNS");
  if (text == nullptr || *text == '\0') return kDefaultRuns;
  char* end = nullptr;
  const long runs = std::strtol(text, &end, 10);
  if (*end != '\0' || runs < 1 || runs > 100000) {
    ADD_FAILURE() << "KELMO_CRASH_RUNS must be a whole number from 1 to 100000, not \"" << text
                  << '"';
    return kDefaultRuns;
  }
  return static_cast<int>(runs);
}
constexpr std::size_t kEdits = 400;
constexpr unsigned kStreamSeed = 20;

std::filesystem::path db_file(const std::filesystem::path& home) {
  return home / ".local/share/app.kelmo.desktop/kelmo.db";
}

// Kills the program at a set moment from another thread, unless told it is no longer needed.
class Killer {
 public:
  Killer(pid_t pid, Clock::time_point when)
      : thread_([this, pid, when] {
          std::unique_lock lock(mutex_);
          if (!cancelled_.wait_until(lock, when, [this] { return cancel_; })) ::kill(pid, SIGKILL);
        }) {}
  ~Killer() {
    {
      std::lock_guard lock(mutex_);
      cancel_ = true;
    }
    cancelled_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cancelled_;
  bool cancel_ = false;
  std::thread thread_;
};

struct StreamRun {
  std::size_t answered = 0;  // edits whose answer (ok or error) was read
  std::size_t accepted = 0;  // of those, answered ok
  bool in_flight = false;    // one more edit was sent but not answered
};

// Feeds `edits` one at a time, each after the previous answer, calling `after_answer` with the
// number answered so far; stops when the program's output ends.
StreamRun feed(testing::RunningProgram& program, const std::vector<json>& edits,
               const std::function<void(std::size_t)>& after_answer = {}) {
  StreamRun run;
  std::size_t searched = 0;
  for (const auto& edit : edits) {
    const std::string marker = fmt::format("{{\"id\":{},", edit["id"].get<int>());
    program.send(edit.dump() + "\n");
    run.in_flight = true;
    bool ok = false;
    const bool answered = program.wait_for_output(
        [&](const std::string& out) {
          const auto at = out.find(marker, searched);
          if (at == std::string::npos) return false;
          ok = out.compare(at + marker.size(), 5, "\"ok\":") == 0;
          searched = at + marker.size();
          return true;
        },
        30s);
    if (!answered) return run;
    run.in_flight = false;
    ++run.answered;
    if (ok) ++run.accepted;
    if (after_answer) after_answer(run.answered);
  }
  return run;
}

// The program, started again on what a killed run left, serves it: answers whether both reads
// were answered ok.
bool next_start_serves(const std::filesystem::path& home) {
  auto answers = testing::run_headless_calls(
      KELMO_BINARY, home,
      {{{"id", 1}, {"cmd", "get_sync_queue_count"}, {"args", json::object()}},
       {{"id", 2}, {"cmd", "get_cached_pages"}, {"args", {{"workspace_id", "ws-1"}}}}});
  EXPECT_NE(answers[1].find("\"ok\":"), std::string::npos) << answers[1];
  EXPECT_NE(answers[2].find("\"ok\":"), std::string::npos) << answers[2];
  return answers[1].find("\"ok\":") != std::string::npos &&
         answers[2].find("\"ok\":") != std::string::npos;
}

TEST(CrashConsistency, EveryAnsweredEditSurvivesAKillAndNothingIsHalfApplied) {
  const auto harness_start = Clock::now();
  const auto edits = testing::local_edit_stream(kEdits, kStreamSeed);

  // The reference: the data after each answer of an undisturbed run. Snapshots run to
  // megabytes: the reference keeps their hashes.
  std::vector<std::size_t> reference;
  const std::hash<std::string> hash;
  Clock::duration until_first_answer{}, stream{};
  {
    testing::TempDir home;
    const auto start = Clock::now();
    testing::RunningProgram program({KELMO_BINARY, "--headless"},
                                    testing::headless_environment(home.path()));
    reference.push_back(hash(""));  // before the first edit: no data at all
    Clock::duration reading{};
    const auto run = feed(program, edits, [&](std::size_t answered) {
      if (answered == 1) until_first_answer = Clock::now() - start;
      const auto read_start = Clock::now();
      reference.push_back(hash(testing::data_snapshot(db_file(home.path()))));
      reading += Clock::now() - read_start;
    });
    stream = Clock::now() - start - reading - until_first_answer;
    program.close_input();
    const auto ended = program.finish(30s);
    ASSERT_EQ(run.answered, edits.size()) << ended.err;
    ASSERT_EQ(ended.exit_status, 0) << ended.err;
    ASSERT_GT(run.accepted, edits.size() / 2) << "the stream should mostly succeed";
  }

  const std::chrono::duration<double> reference_time = Clock::now() - harness_start;

  // Runs killed while working start from a copy of a migrated, empty data folder: a first start
  // (the migrations) costs more than the rest of such a run, and the runs killed while starting
  // cover it.
  testing::TempDir migrated;
  {
    const auto started = testing::run_program({KELMO_BINARY, "--headless"}, "",
                                              testing::headless_environment(migrated.path()));
    ASSERT_EQ(started.exit_status, 0) << started.err;
    testing::checkpoint(db_file(migrated.path()));
  }

  // One run in five is killed while the program starts (its migrations included); the others
  // while it works through the stream's first part, bounded to keep the harness quick, so that
  // no run finishes.
  using std::chrono::microseconds;
  const auto starting = std::chrono::duration_cast<microseconds>(until_first_answer);
  const auto working =
      std::min<microseconds>(std::chrono::duration_cast<microseconds>(stream) * 3 / 4, kKillWindow);
  std::mt19937 random(kStreamSeed);
  auto uniform = [&](microseconds up_to) {
    return microseconds(std::uniform_int_distribution<std::int64_t>(0, up_to.count())(random));
  };

  std::size_t acknowledged = 0, anomalies = 0, killed_before_first_answer = 0;
  // The start on a killed run's file overlaps the next run, which halves the harness's time.
  std::unique_ptr<testing::TempDir> checking;
  std::future<bool> check;
  auto collect_check = [&] {
    if (check.valid() && !check.get()) ++anomalies;
    checking.reset();
  };
  const int runs = kill_runs();
  for (int i = 0; i < runs; ++i) {
    SCOPED_TRACE(fmt::format("run {}", i));
    auto home = std::make_unique<testing::TempDir>();
    const bool kill_while_starting = i % 5 == 0;
    if (!kill_while_starting) {
      std::filesystem::copy(migrated.path() / ".local", home->path() / ".local",
                            std::filesystem::copy_options::recursive);
    }
    StreamRun run;
    {
      testing::RunningProgram program({KELMO_BINARY, "--headless"},
                                      testing::headless_environment(home->path()));
      {
        // A run killed while working is timed from its own first answer: start-up times vary
        // too much between runs to aim from the start.
        std::optional<Killer> killer;
        if (kill_while_starting) killer.emplace(program.pid(), Clock::now() + uniform(starting));
        run = feed(program, edits, [&](std::size_t answered) {
          if (answered == 1 && !killer)
            killer.emplace(program.pid(), Clock::now() + uniform(working));
        });
      }
      const auto ended = program.finish(10s);
      ASSERT_EQ(ended.signal, SIGKILL) << "the run ended before it was killed: " << ended.err;
    }
    acknowledged += run.accepted;
    if (run.answered == 0) ++killed_before_first_answer;

    const auto file = db_file(home->path());
    bool sound = true;
    if (std::filesystem::exists(file)) {
      const auto verdict = testing::integrity_check(file);
      EXPECT_EQ(verdict, "ok");
      sound = verdict == "ok";
    }
    const auto data = testing::data_snapshot(file);
    const bool matches_answered = hash(data) == reference[run.answered];
    const bool matches_in_flight = run.in_flight && hash(data) == reference[run.answered + 1];
    EXPECT_TRUE(matches_answered || matches_in_flight)
        << "after " << run.answered << " answers (one more in flight: " << run.in_flight
        << ") the data differs from the reference run's; it is\n"
        << data.substr(0, 20000);
    if (!sound || !(matches_answered || matches_in_flight)) ++anomalies;

    collect_check();
    checking = std::move(home);
    check = std::async(std::launch::async, next_start_serves, checking->path());
  }
  collect_check();
  std::printf(
      "crash consistency: %.1f s in all, the reference run %.1f s (%.0f ms to its first answer)\n",
      std::chrono::duration<double>(Clock::now() - harness_start).count(), reference_time.count(),
      std::chrono::duration<double, std::milli>(until_first_answer).count());
  std::printf(
      "crash consistency: %d runs, %zu edits acknowledged, %zu runs killed before the "
      "first answer, %zu anomalies\n",
      runs, acknowledged, killed_before_first_answer, anomalies);
  EXPECT_EQ(anomalies, 0u);
}

}  // namespace
}  // namespace kelmo
