// The headless reader's input: request lines read from a descriptor into a buffer of its own,
// waiting for the input and for a wake-up descriptor at once.
//
// Its own buffer, rather than standard input's, because what has been read must stay in view: a
// restart hands what was read and not handed out to the new run (whatever sat in a hidden buffer
// would be lost with the process), and an end asked for from another thread or by a signal must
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

namespace kelmo::shell::headless {

class LineReader {
 public:
  enum class Next {
    Line,        // a line, without its line feed; a last line without one is still a line
    EndOfInput,  // the input ended (or failed) and every line read has been taken
    Woken,       // the wake-up descriptor is readable (it is not drained here), or a signal
                 // interrupted the wait
    TimedOut,    // the deadline passed first
  };

  // `wake_fd` may be negative: nothing wakes the reader then. A stream with no descriptor (an
  // in-memory one, as a test harness gives) is read through `stream` instead, with no waiting:
  // its reads never block, and so nothing needs to wake them.
  LineReader(int fd, int wake_fd, std::FILE* stream = nullptr);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Bytes to read before the input (what the run before this one had read and not handed out).
  void read_first(std::string_view bytes);

  // The next line, read from the input when no whole line is buffered. The view lasts until the
  // next call. Bytes of any value, NUL included, stay in their line.
  Next next(std::string_view& line,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Gives the caller the memory of the line last answered, so that it outlives the next call,
  // and points `line` at it there; what was read after that line moves to memory of the
  // reader's own. The kept memory holds that line and nothing more. Worth it for a large line
  // only, whose copy would cost more than the bytes read after it.
  std::shared_ptr<const void> keep_last_line(std::string_view& line);

  // Takes the line last answered back, so that the next call answers it again (and unhanded()
  // holds it). Not after keep_last_line.
  void put_back_last_line();

  // What has been read and not handed out: whole lines and a line begun.
  std::string_view unhanded() const { return {buffer_ + begin_, end_ - begin_}; }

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
  void resize(std::size_t capacity);

  int fd_;
  int wake_fd_;
  std::FILE* stream_;
  // malloc'd, so that growing a large buffer and giving a kept line back its spare room move
  // pages rather than copy bytes.
  char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;                // the first byte not yet handed out
  std::size_t end_ = 0;                  // the end of what has been read
  std::size_t scanned_ = 0;              // no line feed in [begin_, scanned_)
  std::optional<std::size_t> line_end_;  // a line feed found at this index
  std::size_t last_line_ = 0;            // where the line last answered began
  bool at_end_ = false;                  // the input has ended
};

}  // namespace kelmo::shell::headless
