#include "shell/headless/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kelmo::shell::headless {

namespace {
// Reads take at least this much room; a pipe holds 64 KiB.
constexpr std::size_t kReadBytes = std::size_t{64} << 10;
// The buffer grows to the longest line; past this it is let go once it holds little, so that
// one large request does not keep its size for the rest of the run.
constexpr std::size_t kBufferKept = std::size_t{1} << 20;
}  // namespace

LineReader::LineReader(int fd, int wake_fd, std::FILE* stream)
    : fd_(fd), wake_fd_(wake_fd), stream_(fd < 0 ? stream : nullptr) {}

LineReader::~LineReader() { std::free(buffer_); }

void LineReader::resize(std::size_t capacity) {
  void* moved = std::realloc(buffer_, capacity);
  if (moved == nullptr) throw std::bad_alloc();
  buffer_ = static_cast<char*>(moved);
  capacity_ = capacity;
}

void LineReader::read_first(std::string_view bytes) {
  if (bytes.empty()) return;
  make_room();
  if (capacity_ - end_ < bytes.size()) resize(end_ + bytes.size() + kReadBytes);
  std::memmove(buffer_ + begin_ + bytes.size(), buffer_ + begin_, end_ - begin_);
  std::memcpy(buffer_ + begin_, bytes.data(), bytes.size());
  end_ += bytes.size();
  scanned_ = begin_;
  line_end_.reset();
}

bool LineReader::find_line_end() {
  if (line_end_) return true;
  const std::size_t from = std::max(begin_, scanned_);
  if (from < end_) {
    const void* found = std::memchr(buffer_ + from, '\n', end_ - from);
    if (found != nullptr) {
      line_end_ = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_);
      return true;
    }
  }
  scanned_ = end_;
  return false;
}

bool LineReader::has_whole_line() { return find_line_end() || (at_end_ && begin_ < end_); }

void LineReader::make_room() {
  const std::size_t held = end_ - begin_;
  if (begin_ > 0) std::memmove(buffer_, buffer_ + begin_, held);
  scanned_ -= std::min(scanned_, begin_);
  if (line_end_) *line_end_ -= begin_;
  last_line_ = 0;
  begin_ = 0;
  end_ = held;
  if (capacity_ > kBufferKept && held <= kBufferKept / 2) {
    resize(std::max(kReadBytes, held * 2));
  }
  if (capacity_ - end_ < kReadBytes) resize(std::max(capacity_ * 2, end_ + kReadBytes));
}

LineReader::Next LineReader::fill(std::optional<std::chrono::steady_clock::time_point> deadline) {
  make_room();
  if (stream_ != nullptr) {
    const std::size_t got = std::fread(buffer_ + end_, 1, capacity_ - end_, stream_);
    if (got == 0) at_end_ = true;
    end_ += got;
    return Next::Line;
  }
  if (fd_ < 0) {
    at_end_ = true;  // nothing to read from: as the end of input
    return Next::Line;
  }
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      // A signal: its handler may have asked for an end, which the caller looks at.
      if (errno == EINTR) return Next::Woken;
      at_end_ = true;  // nothing can be read any more: as the end of input
      return Next::Line;
    }
    if (ready == 0) return Next::TimedOut;
    // An end asked for goes before more input.
    if (fds[1].revents != 0) return Next::Woken;
    const ssize_t got = ::read(fd_, buffer_ + end_, capacity_ - end_);
    if (got < 0 && errno == EINTR) return Next::Woken;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A failed read ends the input as the end of input does.
    if (got <= 0) {
      at_end_ = true;
    } else {
      end_ += static_cast<std::size_t>(got);
    }
    return Next::Line;  // look at what is buffered now
  }
}

std::shared_ptr<const void> LineReader::keep_last_line(std::string_view& line) {
  const std::size_t size = line.size();
  const std::size_t rest = end_ - begin_;
  // What was read after the line goes to fresh memory of the reader's own.
  char* fresh = static_cast<char*>(std::malloc(std::max(kReadBytes, rest + kReadBytes)));
  if (fresh == nullptr) throw std::bad_alloc();
  std::memcpy(fresh, buffer_ + begin_, rest);
  char* kept = buffer_;
  // The line first, then the memory cut to it: growing the buffer by doubling may have left
  // as much again spare, and the line's call keeps this memory while it runs.
  if (last_line_ > 0) std::memmove(kept, kept + last_line_, size);
  if (void* cut = std::realloc(kept, std::max<std::size_t>(size, 1)); cut != nullptr) {
    kept = static_cast<char*>(cut);
  }
  buffer_ = fresh;
  capacity_ = std::max(kReadBytes, rest + kReadBytes);
  scanned_ = std::max(scanned_, begin_) - begin_;
  if (line_end_) *line_end_ -= begin_;
  end_ = rest;
  begin_ = 0;
  last_line_ = 0;
  line = std::string_view(kept, size);
  return std::shared_ptr<const void>(
      kept, [](const void* memory) { std::free(const_cast<void*>(memory)); });
}

void LineReader::put_back_last_line() {
  begin_ = last_line_;
  scanned_ = begin_;
  line_end_.reset();
}

LineReader::Next LineReader::next(std::string_view& line,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    if (find_line_end()) {
      last_line_ = begin_;
      line = std::string_view(buffer_ + begin_, *line_end_ - begin_);
      begin_ = *line_end_ + 1;
      scanned_ = begin_;
      line_end_.reset();
      return Next::Line;
    }
    if (at_end_) {
      if (begin_ == end_) return Next::EndOfInput;
      last_line_ = begin_;
      line = std::string_view(buffer_ + begin_, end_ - begin_);
      begin_ = end_;
      return Next::Line;
    }
    if (const Next got = fill(deadline); got != Next::Line) return got;
  }
}

}  // namespace kelmo::shell::headless
