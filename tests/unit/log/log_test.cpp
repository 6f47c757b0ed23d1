#include "log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "support/log_capture.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kelmo::log {
namespace {

using testing::TempDir;

void write_bytes(const std::filesystem::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(LogRecord, LayoutIsDateTimeTargetLevelMessageInUtc) {
  // 2025-03-07 09:04:05 UTC
  const auto when = std::chrono::system_clock::from_time_t(1741338245);
  EXPECT_EQ(
      format_record(when, "kelmo_desktop_lib::db", Level::Info, "db: applied schema migration v1"),
      "[2025-03-07][09:04:05][kelmo_desktop_lib::db][INFO] db: applied schema migration v1\n");
  EXPECT_EQ(format_record(when, "x", Level::Warn, "m"), "[2025-03-07][09:04:05][x][WARN] m\n");
  // Ends of days, months and years, a leap day, and a time with a fraction of a second.
  for (const auto& [seconds, milliseconds, shown] :
       {std::tuple<std::time_t, int, const char*>{951868799, 999, "[2000-02-29][23:59:59]"},
        {951868800, 0, "[2000-03-01][00:00:00]"},
        {946684799, 500, "[1999-12-31][23:59:59]"},
        {0, 0, "[1970-01-01][00:00:00]"},
        {4102444800, 1, "[2100-01-01][00:00:00]"}}) {
    const auto at = std::chrono::system_clock::from_time_t(seconds) +
                    std::chrono::milliseconds(milliseconds);
    EXPECT_EQ(format_record(at, "x", Level::Info, "m"), std::string(shown) + "[x][INFO] m\n");
  }
}

TEST(LogRecord, ControlCharactersOfOutsideTextAreEscaped) {
  EXPECT_EQ(log::escape_controls("http://a.example/x"), "http://a.example/x");
  EXPECT_EQ(log::escape_controls("a\nb\rc\td\x1b[2Je\x7f\xc3\xa9"),
            "a\\nb\\rc\\td\\x1b[2Je\\x7f\xc3\xa9");
  EXPECT_EQ(log::escape_controls(std::string("\0", 1)), "\\x00");
}

TEST(LogFilter, CapsCoverTheirTargetAndTargetsBeneathIt) {
  const Filter filter{Level::Debug, {{"X", Level::Info}, {"X::deep", Level::Warn}}};
  struct Case {
    const char* target;
    Level expected;
  } cases[] = {
      {"X", Level::Info},       {"X::sub", Level::Info},      {"Xsub", Level::Debug},
      {"X::deep", Level::Warn}, {"X::deep::er", Level::Warn}, {"X::deeper", Level::Info},
      {"Y", Level::Debug},      {"", Level::Debug},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.level_for(c.target), c.expected) << c.target;
}

TEST(LogFilter, ProgramDebugPassesTraceAndCappedLayersDebugDoNot) {
  const Filter filter = default_filter();
  EXPECT_TRUE(filter.allows("kelmo_desktop_lib", Level::Debug));
  EXPECT_FALSE(filter.allows("kelmo_desktop_lib", Level::Trace));
  for (const char* layer : {"openssl", "libcurl", "libcurl::util", "nghttp2", "gdk"}) {
    EXPECT_FALSE(filter.allows(layer, Level::Debug)) << layer;
    EXPECT_TRUE(filter.allows(layer, Level::Warn)) << layer;
  }
}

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
  auto file = FileOutput::open(path);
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
// passes the cap, and after both stopped a record of each goes into the one file the path
// names.
TEST(LogFile, TwoWritersShareOneFileWithinTheCap) {
  TempDir dir;
  const auto path = dir / "Kelmo.log";
  constexpr std::uint64_t kCap = 4000;
  auto first = FileOutput::open(path, kCap);
  auto second = FileOutput::open(path, kCap);
  ASSERT_TRUE(first && second);
  std::atomic<bool> writing{true};
  std::uint64_t largest = 0;
  std::thread watcher([&] {
    while (writing) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(path, ec);
      if (!ec) largest = std::max<std::uint64_t>(largest, size);
      std::this_thread::yield();
    }
  });
  auto write_records = [](FileOutput& out, char who) {
    for (int i = 0; i < 2000; ++i) out.write(fmt::format("{} {:04}\n", who, i));  // 7 bytes
  };
  std::thread a([&] { write_records(**first, 'a'); });
  std::thread b([&] { write_records(**second, 'b'); });
  a.join();
  b.join();
  writing = false;
  watcher.join();
  EXPECT_LE(largest, kCap);
  // A last record of each, written after both stopped, lands in one file unless it began anew.
  (*first)->write("a last\n");
  (*second)->write("b last\n");
  const std::string text = testing::read_file(path);
  EXPECT_LE(text.size(), kCap);
  EXPECT_TRUE(text.ends_with("b last\n")) << text;
  if (text != "b last\n") {
    EXPECT_TRUE(text.ends_with("a last\nb last\n")) << text;
  }
}

TEST(LogFile, ManyThreadsNeverTearALine) {
  TempDir dir;
  const auto path = dir / "Kelmo.log";
  auto file = FileOutput::open(path, 100'000'000);
  ASSERT_TRUE(file);
  FileOutput& out = **file;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&out, t] {
      std::string line(200, static_cast<char>('a' + t));
      line.push_back('\n');
      for (int i = 0; i < 500; ++i) out.write(line);
    });
  }
  for (auto& t : threads) t.join();
  std::ifstream in(path);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.size(), 200u);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    ++count;
  }
  EXPECT_EQ(count, 8 * 500);
}

struct CountsFormatting {
  int* count;
};

}  // namespace
}  // namespace kelmo::log

template <>
struct fmt::formatter<kelmo::log::CountsFormatting> : fmt::formatter<std::string_view> {
  auto format(const kelmo::log::CountsFormatting& c, format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace kelmo::log {
namespace {

TEST(Logger, WritesEveryPassingRecordToEveryOutputAndNeverFormatsFilteredOnes) {
  testing::LogCapture capture(2);
  int formatted = 0;
  KELMO_LOG(Level::Trace, "kelmo_desktop_lib", "{}", CountsFormatting{&formatted});
  KELMO_LOG(Level::Debug, "libcurl", "{}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 0);
  KELMO_LOG(Level::Debug, "kelmo_desktop_lib", "ipc: {}", CountsFormatting{&formatted});
  KELMO_LOG(Level::Warn, "libcurl", "careful");

  EXPECT_EQ(formatted, 1);
  const auto a = capture.lines(0);
  const auto b = capture.lines(1);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a[0].ends_with("[kelmo_desktop_lib][DEBUG] ipc: counted\n")) << a[0];
  EXPECT_TRUE(a[1].ends_with("[libcurl][WARN] careful\n")) << a[1];
}

}  // namespace
}  // namespace kelmo::log
