#include "support/queued_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelmo {
namespace {

using namespace std::chrono_literals;

// An output nobody reads: a pipe shrunk to a page, its read end kept open and left alone.
struct UnreadPipe {
  int fds[2] = {-1, -1};
  std::FILE* out = nullptr;
  UnreadPipe() {
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    out = ::fdopen(fds[1], "w");
  }
  ~UnreadPipe() {
    if (out != nullptr) std::fclose(out);
    ::close(fds[0]);
  }
  std::string read_all() {
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) text.append(chunk, n);
    return text;
  }
};

// A writer to an unread pipe, with a write of a large line under way that the pipe keeps
// blocked until the test reads it.
struct BlockedWrite {
  UnreadPipe pipe;
  QueuedWriter writer{pipe.out, {}};
  const std::string large = std::string(64 * 1024, 'x');
  std::future<void> blocked;

  // Whether the write blocked, as it should.
  bool start() {
    blocked = std::async(std::launch::async, [this] { writer.write_line(large); });
    return blocked.wait_for(100ms) == std::future_status::timeout;
  }
};

// A write that a reader who stopped reading keeps blocked holds only its own thread: other lines
// are queued behind it, and closing the output returns at its deadline.
TEST(QueuedWriter, ABlockedWriteHoldsNoOtherThreadNorTheClose) {
  BlockedWrite under_way;
  ASSERT_TRUE(under_way.start()) << "the pipe took it all";
  QueuedWriter& writer = under_way.writer;
  auto other = std::async(std::launch::async, [&] { writer.write_line("queued"); });
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready) << "waited behind the blocked write";
  const auto started = std::chrono::steady_clock::now();
  writer.close(started + 50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(under_way.blocked.wait_for(0s), std::future_status::timeout);
  // A reader again: the write under way ends whole, and what was queued behind it is dropped.
  std::string out;
  while (under_way.blocked.wait_for(1ms) != std::future_status::ready)
    out += under_way.pipe.read_all();
  out += under_way.pipe.read_all();
  EXPECT_EQ(out, under_way.large + "\n");
}

// Before the process ends or is replaced, the lines queued behind a blocked write are waited
// for: they go out once the reader reads again, and the wait gives up at its deadline while it
// does not. The thread that writes (an output's failure handler, say) does not wait for itself.
TEST(QueuedWriter, WaitingForTheQueueSeesItOutOrGivesUpAtItsDeadline) {
  BlockedWrite under_way;
  ASSERT_TRUE(under_way.start()) << "the pipe took it all";
  QueuedWriter& writer = under_way.writer;
  writer.write_line("queued");
  EXPECT_FALSE(writer.wait_written(std::chrono::steady_clock::now() + 50ms));

  std::atomic<bool> written{false};
  std::string out;
  std::thread reader([&] {
    while (!written) out += under_way.pipe.read_all();
  });
  EXPECT_TRUE(writer.wait_written(std::chrono::steady_clock::now() + 30s));
  written = true;
  reader.join();
  out += under_way.pipe.read_all();
  EXPECT_EQ(out, under_way.large + "\nqueued\n");

  std::FILE* read_only = std::fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  std::shared_ptr<QueuedWriter> failing;
  std::optional<bool> waited;
  failing = std::make_shared<QueuedWriter>(
      read_only, QueuedWriter::Options{.on_failure = [&] {
        waited = failing->wait_written(std::chrono::steady_clock::now() + 30s);
      }});
  auto failed = std::async(std::launch::async, [&] { failing->write_line("not written"); });
  EXPECT_EQ(failed.wait_for(10s), std::future_status::ready) << "the handler waited for itself";
  failed.wait();
  EXPECT_EQ(waited, true);
  std::fclose(read_only);
}

// What a line carries to do once it is out runs when the line is written, not when it is
// queued: a line queued behind a blocked write is not done until a reader takes it, and one
// dropped at the close is done then. A line that waits for room waits while the queue is over
// its bound, and the close lets it go.
TEST(QueuedWriter, ALineIsDoneOnceItIsOutOrDroppedAndRoomIsWaitedFor) {
  BlockedWrite under_way;
  ASSERT_TRUE(under_way.start()) << "the pipe took it all";
  QueuedWriter& writer = under_way.writer;
  std::atomic<int> done{0};
  writer.write_line("first", [&] { ++done; });
  writer.write_line("second", [&] { ++done; });
  EXPECT_EQ(writer.queued_bytes(), 11u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done, 0) << "done while it waits in the queue";

  auto within = std::async(std::launch::async, [&] { writer.write_line_within("third", 4); });
  EXPECT_EQ(within.wait_for(50ms), std::future_status::timeout) << "queued past its bound";

  std::atomic<bool> stop{false};
  std::string out;
  std::thread reader([&] {
    while (!stop) out += under_way.pipe.read_all();
  });
  EXPECT_EQ(within.wait_for(30s), std::future_status::ready) << "the room never came";
  EXPECT_TRUE(writer.wait_written(std::chrono::steady_clock::now() + 30s));
  stop = true;
  reader.join();
  out += under_way.pipe.read_all();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(out, under_way.large + "\nfirst\nsecond\nthird\n");
  EXPECT_EQ(writer.queued_bytes(), 0u);

  BlockedWrite again;
  ASSERT_TRUE(again.start()) << "the pipe took it all";
  std::atomic<int> dropped{0};
  again.writer.write_line("dropped", [&] { ++dropped; });
  auto waiting = std::async(std::launch::async, [&] { again.writer.write_line_within("x", 0); });
  again.writer.close(std::chrono::steady_clock::now() + 20ms);
  EXPECT_EQ(dropped, 1) << "a line dropped at the close was never done";
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the close held a line waiting";
  again.writer.write_line("after", [&] { ++dropped; });
  EXPECT_EQ(dropped, 2) << "a line given after the close was never done";
  while (again.blocked.wait_for(1ms) != std::future_status::ready) (void)again.pipe.read_all();
}

// Lines given from many threads come out whole, each once, and every line given before close
// is out when close returns.
TEST(QueuedWriter, LinesFromManyThreadsComeOutWholeAndAllBeforeTheClose) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  QueuedWriter writer(out, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&writer, t] {
      for (int n = 0; n < 500; ++n) {
        writer.write_line(std::to_string(t) + ":" + std::to_string(n) + std::string(n % 97, 'y'));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  writer.close(std::chrono::steady_clock::now() + 10s);
  writer.write_line("after the close");
  std::rewind(out);
  std::set<std::string> lines;
  char line[256];
  while (std::fgets(line, sizeof line, out) != nullptr) lines.insert(line);
  EXPECT_EQ(lines.size(), 8u * 500u);
  for (int t = 0; t < 8; ++t) {
    for (int n = 0; n < 500; ++n) {
      const std::string expected =
          std::to_string(t) + ":" + std::to_string(n) + std::string(n % 97, 'y') + "\n";
      EXPECT_TRUE(lines.contains(expected)) << expected;
    }
  }
  std::fclose(out);
}

}  // namespace
}  // namespace kelmo
