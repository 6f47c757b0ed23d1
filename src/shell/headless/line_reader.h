// The headless reader's input: request lines read from a descriptor into a buffer of its own,
// waiting for the input and for a wake-up descriptor at once.
//
// Its own buffer, rather than standard input's, because what has been read must stay in view: a
// restart answers every line read before it replaces the process (whatever sat in a hidden
// buffer would be lost with it), and an end asked for from another thread or by a signal must
// not wait behind a read.
//
// Thread-safety: one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kelmo::shell::headless {

class LineReader {
 public:
  enum class Next {
    Line,        // a line, without its line feed; a last line without one is still a line
    EndOfInput,  // the input ended (or failed) and every line read has been taken
    Woken,       // the wake-up descriptor is readable (it is not drained here)
    TimedOut,    // the deadline passed first
  };

  // `wake_fd` may be negative: nothing wakes the reader then. A stream with no descriptor (an
  // in-memory one, as a test harness gives) is read through `stream` instead, with no waiting:
  // its reads never block, and so nothing needs to wake them.
  LineReader(int fd, int wake_fd, std::FILE* stream = nullptr)
      : fd_(fd), wake_fd_(wake_fd), stream_(fd < 0 ? stream : nullptr) {}

  // The next line, read from the input when no whole line is buffered. The view lasts until the
  // next call. Bytes of any value, NUL included, stay in their line.
  Next next(std::string_view& line,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Gives the caller the buffer that the line last answered views, so that the view outlives
  // the next call; what was read after that line moves to a buffer of the reader's own. Worth it
  // for a large line only, whose copy would cost more than the bytes read after it.
  std::shared_ptr<const void> keep_last_line();

  // Whether a whole line is buffered, so that next() answers it without reading.
  bool has_whole_line();
  // Whether the buffer holds the start of a line whose end has not been read yet.
  bool has_partial_line() const { return !at_end_ && begin_ < end_; }

 private:
  // Looks for the next line feed in what is buffered and not yet searched.
  bool find_line_end();
  // Waits for input (or the wake-up) and reads what there is into the buffer.
  Next fill(std::optional<std::chrono::steady_clock::time_point> deadline);
  void make_room();

  int fd_;
  int wake_fd_;
  std::FILE* stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;                // the first byte not yet handed out
  std::size_t end_ = 0;                  // the end of what has been read
  std::size_t scanned_ = 0;              // no line feed in [begin_, scanned_)
  std::optional<std::size_t> line_end_;  // a line feed found at this index
  bool at_end_ = false;                  // the input has ended
};

}  // namespace kelmo::shell::headless
