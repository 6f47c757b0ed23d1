#include "shell/headless/line_reader.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace kelmo::shell::headless {
namespace {

using namespace std::chrono_literals;
using Next = LineReader::Next;

// A pipe for the input and one for the wake-up, closed at the end of the test.
struct Pipes {
  int input[2] = {-1, -1};
  int wake[2] = {-1, -1};
  Pipes() {
    EXPECT_EQ(::pipe(input), 0);
    EXPECT_EQ(::pipe(wake), 0);
  }
  ~Pipes() {
    for (int fd : {input[0], input[1], wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  void write_input(const std::string& text) const {
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(input[1], text.data() + at, text.size() - at);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
  }
  void end_input() {
    ::close(input[1]);
    input[1] = -1;
  }
};

TEST(LineReader, GivesEachLineWholeWithItsBytesAndTheLastOneWithoutALineFeed) {
  Pipes pipes;
  const std::string large(3 << 20, 'x');  // past the buffer it keeps, read over many reads
  std::thread writer([&] {
    pipes.write_input(std::string("one\ntwo\r\n\nA\0B\n", 14));
    pipes.write_input(large + "\nlast");
    pipes.end_input();
  });
  LineReader reader(pipes.input[0], pipes.wake[0]);
  std::vector<std::string> lines;
  std::string_view line;
  Next got;
  while ((got = reader.next(line)) == Next::Line) lines.emplace_back(line);
  writer.join();
  EXPECT_EQ(got, Next::EndOfInput);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"one", "two\r", "", std::string("A\0B", 3), large, "last"}));
  EXPECT_EQ(reader.next(line), Next::EndOfInput);
}

// An in-memory stream has no descriptor to wait on; it is read through, to its end. A large
// line kept by its caller stays whole while the lines after it are read.
TEST(LineReader, ReadsAStreamWithNoDescriptorAndAKeptLineOutlivesTheNextOnes) {
  const std::string large(3 << 20, 'x');
  std::string text = "one\n" + large + "\nnext\nlast";
  std::FILE* stream = ::fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(stream, nullptr);
  ASSERT_LT(::fileno(stream), 0);
  LineReader reader(-1, -1, stream);
  std::string_view line;
  ASSERT_EQ(reader.next(line), Next::Line);
  EXPECT_EQ(line, "one");
  ASSERT_EQ(reader.next(line), Next::Line);
  const auto keeper = reader.keep_last_line(line);
  const std::string_view kept_line = line;
  std::vector<std::string> after;
  Next got;
  while ((got = reader.next(line)) == Next::Line) after.emplace_back(line);
  EXPECT_EQ(got, Next::EndOfInput);
  EXPECT_EQ(after, (std::vector<std::string>{"next", "last"}));
  EXPECT_TRUE(kept_line == large);
  std::fclose(stream);
}

// For a restart: a line taken back and what was read after it stay in view as not handed out,
// and a new run reads what it was handed before its input, a line begun there included.
TEST(LineReader, ALineTakenBackStaysUnhandedAndANewRunReadsTheHandedBytesFirst) {
  Pipes pipes;
  pipes.write_input("one\ntwo\nthr");
  LineReader reader(pipes.input[0], pipes.wake[0]);
  std::string_view line;
  ASSERT_EQ(reader.next(line), Next::Line);
  ASSERT_EQ(reader.next(line), Next::Line);
  EXPECT_EQ(line, "two");
  reader.put_back_last_line();
  const std::string handed(reader.unhanded());
  EXPECT_EQ(handed, "two\nthr");

  Pipes next_run;
  next_run.write_input("ee\nfour\n");
  next_run.end_input();
  LineReader again(next_run.input[0], next_run.wake[0]);
  again.read_first(handed);
  std::vector<std::string> lines;
  while (again.next(line) == Next::Line) lines.emplace_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"two", "three", "four"}));
}

// A large line kept by its call holds its own size of memory, not the buffer that doubled to
// take it.
TEST(LineReader, AKeptLineHoldsNoMoreThanItself) {
  Pipes pipes;
  const std::string large((5 << 20) + 123, 'x');
  std::thread writer([&] {
    pipes.write_input("small\n" + large + "\nafter\n");
    pipes.end_input();
  });
  LineReader reader(pipes.input[0], pipes.wake[0]);
  std::string_view line;
  ASSERT_EQ(reader.next(line), Next::Line);
  ASSERT_EQ(reader.next(line), Next::Line);
  const auto keeper = reader.keep_last_line(line);
  EXPECT_TRUE(line == large);
  EXPECT_EQ(static_cast<const void*>(line.data()), keeper.get());
  EXPECT_LE(::malloc_usable_size(const_cast<void*>(keeper.get())), large.size() + 4096);
  ASSERT_EQ(reader.next(line), Next::Line);
  EXPECT_EQ(line, "after");
  writer.join();
}

TEST(LineReader, AWakeUpOrADeadlineEndsTheWaitAndTheLineBegunIsStillWhole) {
  Pipes pipes;
  LineReader reader(pipes.input[0], pipes.wake[0]);
  pipes.write_input("first\nsec");
  std::string_view line;
  ASSERT_EQ(reader.next(line), Next::Line);
  EXPECT_EQ(line, "first");
  EXPECT_FALSE(reader.has_whole_line());
  EXPECT_TRUE(reader.has_partial_line());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(reader.next(line, started + 50ms), Next::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

  ASSERT_EQ(::write(pipes.wake[1], "w", 1), 1);
  EXPECT_EQ(reader.next(line), Next::Woken);
  char byte;
  ASSERT_EQ(::read(pipes.wake[0], &byte, 1), 1);

  pipes.write_input("ond\n");
  ASSERT_EQ(reader.next(line), Next::Line);
  EXPECT_EQ(line, "second");
  EXPECT_FALSE(reader.has_partial_line());
}

}  // namespace
}  // namespace kelmo::shell::headless
