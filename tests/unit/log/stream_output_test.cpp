// The console as a pipe of the test's: filled before the output writes, or never read while
// threads log, then drained by a reader, as a console whose reader stopped and came back.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "support/program.h"

namespace kelmo::log {
namespace {

using namespace std::chrono_literals;
using testing::lines_of;

constexpr auto kLongWait = 60s;  // a bound for a wait that should end, never reached
constexpr std::string_view kFiller = "filler\n";

std::chrono::steady_clock::time_point after(std::chrono::milliseconds wait) {
  return std::chrono::steady_clock::now() + wait;
}

// A pipe standing for the console. The output is given a stream on its writing end and writes
// to a copy of that descriptor; the test's own ends are closed here.
class ConsolePipe {
 public:
  ConsolePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end_ = ends[0];
    stream_ = ::fdopen(ends[1], "w");
    // The smallest pipe the system makes (a page), so that a few records fill it.
    (void)::fcntl(ends[1], F_SETPIPE_SZ, 4096);
  }
  ~ConsolePipe() {
    if (stream_ != nullptr) std::fclose(stream_);
    if (reader_.joinable()) reader_.join();
    if (read_end_ >= 0) ::close(read_end_);
  }
  std::FILE* stream() const { return stream_; }
  int write_end() const { return ::fileno(stream_); }

  // Fills the pipe until it takes not one byte more: filler lines, then line feeds.
  void fill() {
    const int flags = ::fcntl(write_end(), F_GETFL);
    ::fcntl(write_end(), F_SETFL, flags | O_NONBLOCK);
    for (const std::string_view piece : {kFiller, std::string_view("\n")}) {
      while (::write(write_end(), piece.data(), piece.size()) > 0) filler_ += piece;
    }
    ::fcntl(write_end(), F_SETFL, flags);
  }
  void make_non_blocking() {
    ::fcntl(write_end(), F_SETFL, ::fcntl(write_end(), F_GETFL) | O_NONBLOCK);
  }

  // From now on a thread reads the pipe to its end.
  void start_reading() {
    reader_ = std::thread([this] {
      char chunk[65536];
      for (;;) {
        const ssize_t got = ::read(read_end_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text_.append(chunk, static_cast<std::size_t>(got));
      }
    });
  }
  // The lines read after the filler once every writing end is closed (the test's and the
  // output's, which its writer closes once the output is destroyed and what it held is
  // written), checked to be whole lines.
  std::vector<std::string> finish_reading() {
    std::fclose(stream_);
    stream_ = nullptr;
    reader_.join();
    EXPECT_TRUE(text_.starts_with(filler_)) << "the filler was not read first";
    const std::string text = text_.substr(std::min(filler_.size(), text_.size()));
    EXPECT_TRUE(text.empty() || text.ends_with('\n')) << "a line cut short";
    return lines_of(text);
  }
  void close_read_end() {
    ::close(read_end_);
    read_end_ = -1;
  }

 private:
  int read_end_ = -1;
  std::FILE* stream_ = nullptr;
  std::thread reader_;
  std::string filler_;  // what fill() wrote
  std::string text_;    // what the reader read
};

// The message of a console's drop notice, or none when `line` is not one.
std::optional<std::string> drop_notice_message(const std::string& line) {
  static const std::regex notice(
      R"(^\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[kelmo_desktop_lib::log\]\[WARN\] (.*)$)");
  std::smatch match;
  if (!std::regex_match(line, match, notice)) return std::nullopt;
  return match[1].str();
}

std::string dropped_text(std::uint64_t count) {
  return count == 1
             ? "log: 1 record was not written to the console, which did not take it"
             : fmt::format(
                   "log: {} records were not written to the console, which did not take them",
                   count);
}

// Records of `length` bytes with the line feed, told apart by their number.
std::string record(int number, std::size_t length) {
  std::string line = fmt::format("record {:06} ", number);
  line.resize(length - 1, 'x');
  return line + "\n";
}
std::string line_of(const std::string& record) { return record.substr(0, record.size() - 1); }

// A console whose reader stopped (its pipe full) is given records; what the queue's bound
// holds is written once the reader comes back, then one notice for what it did not hold, then
// what comes after.
TEST(Console, DropsWhatPassesItsBoundAndSaysHowManyOnceTheReaderIsBack) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::size_t record_bytes;
    int given;
    int kept;
  } cases[] = {
      {"one past the bound", 120, 40, 4, 3},
      {"many past the bound", 120, 40, 1003, 3},
      {"a record longer than the bound alone", 10, 40, 3, 1},
      {"all within the bound", 4000, 40, 50, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsolePipe pipe;
    pipe.fill();
    auto output = std::make_unique<StreamOutput>(pipe.stream(), ConsoleOptions{c.bound});
    for (int n = 0; n < c.given; ++n) output->write(record(n, c.record_bytes));
    EXPECT_EQ(output->queued_bytes(), static_cast<std::size_t>(c.kept) * c.record_bytes);
    EXPECT_FALSE(output->flush(after(10ms)));

    pipe.start_reading();
    EXPECT_TRUE(output->flush(after(kLongWait)));
    EXPECT_EQ(output->queued_bytes(), 0u);
    for (int n = 0; n < 2; ++n) {
      output->write(record(1'000'000 + n, c.record_bytes));
      EXPECT_TRUE(output->flush(after(kLongWait)));
    }
    output.reset();

    std::vector<std::string> expected;
    for (int n = 0; n < c.kept; ++n) expected.push_back(line_of(record(n, c.record_bytes)));
    const int dropped = c.given - c.kept;
    if (dropped > 0) expected.push_back(dropped_text(static_cast<std::uint64_t>(dropped)));
    for (int n = 0; n < 2; ++n) expected.push_back(line_of(record(1'000'000 + n, c.record_bytes)));
    auto lines = pipe.finish_reading();
    for (auto& line : lines) line = drop_notice_message(line).value_or(line);
    EXPECT_EQ(lines, expected);
  }
}

// Threads log thousands of records while nobody reads the console: none of them waits for it,
// the queue keeps within its bound, and once the reader is back each thread's records come
// whole and in order up to the gap, then the count of exactly those that were not shown.
TEST(Console, ThreadsLoggingToAConsoleNobodyReadsAreNeverHeld) {
  constexpr std::size_t kBound = 16 * 1024;
  constexpr int kThreads = 4;
  constexpr int kRecordsEach = 5000;
  ConsolePipe pipe;
  auto output = std::make_unique<StreamOutput>(pipe.stream(), ConsoleOptions{kBound});
  std::atomic<std::size_t> most_queued{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kRecordsEach; ++n) {
        output->write(fmt::format("thread {} record {} {}\n", t, n,
                                  std::string(static_cast<std::size_t>(n % 50), 'x')));
        const std::size_t queued = output->queued_bytes();
        std::size_t most = most_queued;
        while (queued > most && !most_queued.compare_exchange_weak(most, queued)) {
        }
      }
    });
  }
  // Every thread returns with the console still unread.
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most_queued.load(), kBound);
  EXPECT_FALSE(output->flush(after(10ms)));

  pipe.start_reading();
  ASSERT_TRUE(output->flush(after(kLongWait)));
  output->write("later 1\n");
  output->write("later 2\n");
  ASSERT_TRUE(output->flush(after(kLongWait)));
  output.reset();

  const auto lines = pipe.finish_reading();
  std::map<int, int> next_of_thread;
  std::size_t at = 0;
  int shown = 0;
  const std::regex layout(R"(^thread (\d) record (\d+) .*$)");
  for (; at < lines.size() && !drop_notice_message(lines[at]); ++at) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[at], match, layout)) << lines[at];
    const int thread = std::stoi(match[1]);
    const int number = std::stoi(match[2]);
    EXPECT_EQ(number, next_of_thread[thread]++) << "out of order or missing: " << lines[at];
    EXPECT_EQ(lines[at], fmt::format("thread {} record {} {}", thread, number,
                                     std::string(static_cast<std::size_t>(number % 50), 'x')));
    ++shown;
  }
  ASSERT_LT(at, lines.size()) << "no notice of the records that were not shown";
  EXPECT_EQ(*drop_notice_message(lines[at]),
            dropped_text(static_cast<std::uint64_t>(kThreads * kRecordsEach - shown)));
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1, lines.end()),
      (std::vector<std::string>{"later 1", "later 2"}));
}

TEST(Console, FlushGivesUpAtItsDeadlineWhileUnreadAndSaysWhenAllWentOut) {
  ConsolePipe pipe;
  StreamOutput output(pipe.stream());
  EXPECT_TRUE(output.flush(after(0ms))) << "nothing given";
  pipe.fill();
  output.write("one\n");
  // The writer is in write(2) now, or about to be: flush must not wait for it.
  EXPECT_FALSE(output.flush(after(20ms)));
  EXPECT_EQ(output.queued_bytes(), 4u);
  pipe.start_reading();
  EXPECT_TRUE(output.flush(after(kLongWait)));
  EXPECT_EQ(output.queued_bytes(), 0u);
}

// A descriptor someone else made non-blocking is waited on: no record is lost to EAGAIN.
TEST(Console, ANonBlockingConsoleIsWaitedOnAndLosesNothing) {
  ConsolePipe pipe;
  pipe.fill();
  pipe.make_non_blocking();
  auto output = std::make_unique<StreamOutput>(pipe.stream());
  std::vector<std::string> expected;
  for (int n = 0; n < 500; ++n) {
    output->write(record(n, 100));
    expected.push_back(line_of(record(n, 100)));
  }
  pipe.start_reading();
  EXPECT_TRUE(output->flush(after(kLongWait)));
  output.reset();
  EXPECT_EQ(pipe.finish_reading(), expected);
}

// A console that cannot be written loses its records, and the output still takes more and
// says all was written out: nothing waits on it or keeps it.
TEST(Console, AConsoleThatFailsLosesItsRecordsAndHoldsNothing) {
  // The program ignores SIGPIPE from its start; so does this test while it runs.
  struct IgnoredBrokenPipe {
    struct sigaction before {};
    IgnoredBrokenPipe() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, &before);
    }
    ~IgnoredBrokenPipe() { ::sigaction(SIGPIPE, &before, nullptr); }
  } ignored;
  struct Case {
    const char* name;
    std::function<std::FILE*(ConsolePipe&)> console;
  } cases[] = {
      {"reader gone (EPIPE)",
       [](ConsolePipe& pipe) {
         pipe.close_read_end();
         return pipe.stream();
       }},
      {"read-only descriptor (EBADF)", [](ConsolePipe&) { return std::fopen("/dev/null", "r"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsolePipe pipe;
    std::FILE* console = c.console(pipe);
    {
      StreamOutput output(console, ConsoleOptions{1000});
      for (int round = 0; round < 3; ++round) {
        for (int n = 0; n < 100; ++n) output.write(record(n, 40));
        EXPECT_TRUE(output.flush(after(kLongWait)));
        EXPECT_EQ(output.queued_bytes(), 0u);
      }
    }
    if (console != pipe.stream()) std::fclose(console);
  }
}

}  // namespace
}  // namespace kelmo::log
