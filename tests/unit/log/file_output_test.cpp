#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kelmo::log {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

void write_bytes(const std::filesystem::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Looks at the file's size as often as it can while records are written, as a reader would.
class LargestSize {
 public:
  explicit LargestSize(std::filesystem::path path)
      : path_(std::move(path)), watcher_([this] {
          while (watching_) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(path_, ec);
            if (!ec) largest_ = std::max<std::uint64_t>(largest_, size);
            std::this_thread::yield();
          }
        }) {}
  ~LargestSize() { stop(); }

  // The largest size seen.
  std::uint64_t stop() {
    watching_ = false;
    if (watcher_.joinable()) watcher_.join();
    return largest_;
  }

 private:
  const std::filesystem::path path_;
  std::atomic<bool> watching_{true};
  std::uint64_t largest_ = 0;
  std::thread watcher_;
};

TEST(LogFile, RotationBoundaries) {
  struct Case {
    std::size_t start_size;
    std::size_t record_size;
    std::size_t size_after_open;
    std::size_t size_after_record;
  } cases[] = {
      {0, 100, 0, 100},         {30000, 100, 30000, 30100},
      {39999, 100, 39999, 100},  // survives the start, the first record begins anew
      {40000, 100, 0, 100},      // at the cap: begun anew at start
      {50000, 100, 0, 100},     {39900, 100, 39900, 40000},  // lands exactly on the cap: appended
      {39901, 100, 39901, 100},                              // one byte over: begun anew first
      {0, 50000, 0, 50000},  // a single huge record into an empty file is written whole
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "Kelmo.log";
    if (c.start_size > 0) write_bytes(path, c.start_size);
    auto file = FileOutput::open(path);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ((*file)->current_size(), c.size_after_open) << c.start_size;
    EXPECT_EQ(std::filesystem::file_size(path), c.size_after_open) << c.start_size;
    std::string record(c.record_size - 1, 'r');
    record.push_back('\n');
    (*file)->write(record);
    EXPECT_EQ(std::filesystem::file_size(path), c.size_after_record) << c.start_size;
    EXPECT_EQ((*file)->current_size(), c.size_after_record) << c.start_size;
  }
}

TEST(LogFile, RecordAfterAnOversizedOneBeginsANewFile) {
  TempDir dir;
  const auto path = dir / "Kelmo.log";
  auto file = FileOutput::open(path);
  ASSERT_TRUE(file);
  std::string oversized(45000, 'a');
  oversized.push_back('\n');
  (*file)->write(oversized);
  (*file)->write("next\n");
  EXPECT_EQ(testing::read_file(path), "next\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "Kelmo.log.1"));
}

// A rotator moves the file away or removes it: the next record goes to a file under the path,
// never to the one moved away or to a removed file nobody can read.
TEST(LogFile, FollowsThePathWhenTheFileIsMovedOrRemoved) {
  TempDir dir;
  const auto path = dir / "Kelmo.log";
  // Looking before every record: what a look finds, not when it comes, is tested here.
  auto file = FileOutput::open(path, {.look_period = 0ms});
  ASSERT_TRUE(file);
  (*file)->write("one\n");
  std::filesystem::rename(path, dir / "Kelmo.log.1");
  (*file)->write("two\n");
  EXPECT_EQ(testing::read_file(path), "two\n");
  EXPECT_EQ(testing::read_file(dir / "Kelmo.log.1"), "one\n");
  std::filesystem::remove(path);
  (*file)->write("three\n");
  EXPECT_EQ(testing::read_file(path), "three\n");
  // Replaced by a file of someone else's, which is appended to and counted by its own size.
  write_bytes(dir / "other", 39990);
  std::filesystem::rename(dir / "other", path);
  (*file)->write("four\n");
  EXPECT_EQ(std::filesystem::file_size(path), 39995u);
  EXPECT_EQ((*file)->current_size(), 39995u);
  (*file)->write("five, past the cap\n");
  EXPECT_EQ(testing::read_file(path), "five, past the cap\n");
}

// Two programs on one profile, as two outputs of one path (each with its own open file, as a
// program has): both write side by side while a watcher looks at the file. The file never
// passes the cap by more than one record, and after both stopped a record of each goes into
// the one file the path names.
TEST(LogFile, TwoWritersShareOneFileWithinTheCap) {
  TempDir dir;
  const auto path = dir / "Kelmo.log";
  constexpr std::uint64_t kCap = 4000;
  constexpr std::uint64_t kRecord = 7;
  auto first = FileOutput::open(path, {.max_bytes = kCap});
  auto second = FileOutput::open(path, {.max_bytes = kCap});
  ASSERT_TRUE(first && second);
  LargestSize size(path);
  auto write_records = [](FileOutput& out, char who) {
    for (int i = 0; i < 2000; ++i) out.write(fmt::format("{} {:04}\n", who, i));  // kRecord
  };
  std::thread a([&] { write_records(**first, 'a'); });
  std::thread b([&] { write_records(**second, 'b'); });
  a.join();
  b.join();
  EXPECT_LE(size.stop(), kCap + kRecord);
  // A last record of each, written after both stopped, lands in one file unless it began anew.
  (*first)->write("a last\n");
  (*second)->write("b last\n");
  const std::string text = testing::read_file(path);
  EXPECT_LE(text.size(), kCap + kRecord);
  EXPECT_TRUE(text.ends_with("b last\n")) << text;
  if (text != "b last\n") {
    EXPECT_TRUE(text.ends_with("a last\nb last\n")) << text;
  }
}

// Another program began the file anew while this one had it open: near the cap each record is
// watched, so the one written to the removed file is written again to the new one, after the
// other program's record, and none is lost. The default options: no look is due.
TEST(LogFile, AFileBegunAnewByAnotherWriterIsFollowedWithoutLoss) {
  TempDir dir;
  const auto path = dir / "Kelmo.log";
  write_bytes(path, 920);
  auto mine = FileOutput::open(path, {.max_bytes = 1000});
  auto other = FileOutput::open(path, {.max_bytes = 1000});
  ASSERT_TRUE(mine && other);
  const std::string theirs = std::string(99, 'o') + "\n";
  (*other)->write(theirs);  // 920 + 100 > 1000: begins the file anew
  (*mine)->write("mine\n");
  EXPECT_EQ(testing::read_file(path), theirs + "mine\n");
}

// Another process holds the file's lock, as `flock -x Kelmo.log sleep 40` does (a flock lock
// belongs to an open file description, so a second open of the file stands for that process).
// Beginning the file anew, at start-up or for a record, goes on without the lock: no record
// waits for it, and none is lost.
TEST(LogFile, AnotherProcessHoldingTheLockStallsNoRecord) {
  struct Case {
    const char* what;
    std::size_t start_size;
  } cases[] = {
      {"a full file at start-up", 40000},
      {"a first record past the cap", 39995},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "Kelmo.log";
    write_bytes(path, c.start_size);
    const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    auto writing = std::async(std::launch::async, [&path]() -> std::string {
      auto file = FileOutput::open(path);
      if (!file) return file.error().message;
      for (int i = 0; i < 3; ++i) (*file)->write(fmt::format("record {}\n", i));
      return "";
    });
    const bool done = writing.wait_for(1s) == std::future_status::ready;
    ::close(holder);  // lets a writer that waits for the lock go, so the test ends either way
    ASSERT_TRUE(done) << c.what << ": the records waited for another process's lock";
    EXPECT_EQ(writing.get(), "") << c.what;
    EXPECT_EQ(testing::read_file(path), "record 0\nrecord 1\nrecord 2\n") << c.what;
  }
}

// Threads of one program write side by side, with no lock between them: no line is torn, and
// through many beginnings anew the file never passes the cap.
TEST(LogFile, ThreadsSideBySideNeverTearALineNorPassTheCap) {
  struct Case {
    const char* what;
    std::uint64_t cap;
  } cases[] = {
      {"every record kept", 100'000'000},
      {"the file begun anew again and again", 4000},
  };
  constexpr int kThreads = 8;
  constexpr int kRecords = 500;
  constexpr std::size_t kLength = 99;
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "Kelmo.log";
    auto file = FileOutput::open(path, {.max_bytes = c.cap});
    ASSERT_TRUE(file);
    FileOutput& out = **file;
    LargestSize size(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&out, t] {
        const std::string line = std::string(kLength, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < kRecords; ++i) out.write(line);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(size.stop(), c.cap) << c.what;
    const auto lines = testing::lines_of(testing::read_file(path));
    for (const auto& line : lines) {
      ASSERT_EQ(line.size(), kLength) << c.what << ": " << line;
      ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << c.what << ": " << line;
    }
    const std::size_t all = kThreads * kRecords;
    EXPECT_EQ(lines.size(), std::min(all, c.cap / (kLength + 1))) << c.what;
  }
}

}  // namespace
}  // namespace kelmo::log
