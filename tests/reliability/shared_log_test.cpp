// Two programs on one profile write one log file. Each must follow the file the other begins
// anew rather than append to the one it deleted, and take the file's size from the file rather
// than from its own count: the file then holds the recent records of both and never passes its
// cap by more than one record.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using namespace std::chrono_literals;

// One program of the two, named by a letter that its calls carry ("a-00012"): each call is an
// unknown command, answered with a refusal and logged as "ipc: a-00012".
class LoggingProgram {
 public:
  LoggingProgram(const std::filesystem::path& home, char letter,
                 std::atomic<std::size_t>& longest_record)
      : letter_(letter),
        program_(
            {KELMO_BINARY, "--headless"}, testing::headless_environment(home), true,
            {.line_at_a_time = true, .on_error_line = [&longest_record](std::string_view line) {
               // The console gets every record the file does.
               const std::size_t length = line.size() + 1;
               std::size_t seen = longest_record.load();
               while (length > seen && !longest_record.compare_exchange_weak(seen, length)) {
               }
             }}) {}

  std::string name(int i) const { return fmt::format("{}-{:05}", letter_, i); }

  // Sends `count` calls in batches, reading the answers of each batch before the next goes out.
  void log_calls(int count) {
    constexpr int kBatch = 100;
    for (int sent = 0; sent < count; sent += kBatch) {
      for (int i = sent; i < std::min(count, sent + kBatch); ++i) {
        ASSERT_TRUE(program_.send_line(fmt::format(R"({{"id":{},"cmd":"{}"}})", i, name(i))));
      }
      for (int i = sent; i < std::min(count, sent + kBatch); ++i) ASSERT_TRUE(answer());
    }
  }

  // One call, answered before this returns: its record is in the log then.
  void log_one(const std::string& command) {
    ASSERT_TRUE(program_.send_line(fmt::format(R"({{"id":"one","cmd":"{}"}})", command)));
    ASSERT_TRUE(answer());
  }

  testing::ProgramRun finish() {
    program_.close_input();
    return program_.finish(60s);
  }

 private:
  // The next answer line, skipping anything else the program writes.
  bool answer() {
    while (auto line = program_.read_line(60s)) {
      if (line->starts_with(R"({"id":)")) return true;
    }
    return false;
  }

  char letter_;
  testing::RunningProgram program_;
};

TEST(SharedProfile, ProgramsLoggingSideBySideShareOneLogFile) {
  testing::TempDir home;
  const auto log_file = home / ".local/state/app.kelmo.desktop/Kelmo.log";
  std::atomic<std::size_t> longest_record{0};
  LoggingProgram a(home.path(), 'a', longest_record);
  LoggingProgram b(home.path(), 'b', longest_record);

  std::atomic<bool> logging{true};
  std::uint64_t largest = 0;
  std::thread watcher([&] {
    while (logging) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(log_file, ec);
      if (!ec) largest = std::max<std::uint64_t>(largest, size);
      std::this_thread::sleep_for(200us);
    }
  });
  // Each program's records alone fill the file several times over.
  constexpr int kCalls = 3000;
  std::thread first([&] { a.log_calls(kCalls); });
  std::thread second([&] { b.log_calls(kCalls); });
  first.join();
  second.join();
  logging = false;
  watcher.join();
  EXPECT_LE(largest, log::MAX_LOG_FILE_BYTES + longest_record.load())
      << "the longest record is " << longest_record.load() << " bytes";

  // A record of each, one after the other: both are the file's last two lines, unless the
  // second began the file anew, which a later pair will not do again so soon.
  bool both_last = false;
  for (int round = 0; round < 3 && !both_last; ++round) {
    a.log_one(fmt::format("a-last-{}", round));
    b.log_one(fmt::format("b-last-{}", round));
    const auto lines = testing::lines_of(testing::read_file(log_file));
    ASSERT_GE(lines.size(), 1u);
    ASSERT_TRUE(lines.back().ends_with(fmt::format("ipc: b-last-{}", round))) << lines.back();
    if (lines.size() == 1) continue;
    EXPECT_TRUE(lines[lines.size() - 2].ends_with(fmt::format("ipc: a-last-{}", round)))
        << lines[lines.size() - 2];
    both_last = true;
  }
  EXPECT_TRUE(both_last);
  EXPECT_LE(std::filesystem::file_size(log_file), log::MAX_LOG_FILE_BYTES);
  EXPECT_EQ(a.finish().exit_status, 0);
  EXPECT_EQ(b.finish().exit_status, 0);
}

}  // namespace
}  // namespace kelmo
