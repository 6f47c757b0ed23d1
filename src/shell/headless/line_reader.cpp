#include "shell/headless/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kelmo::shell::headless {

namespace {
// Reads take at least this much room; a pipe holds 64 KiB.
constexpr std::size_t kReadBytes = std::size_t{64} << 10;
// The buffer grows to the longest line; past this it is let go once it holds little, so that
// one large request does not keep its size for the rest of the run.
constexpr std::size_t kBufferKept = std::size_t{1} << 20;
}  // namespace

bool LineReader::find_line_end() {
  if (line_end_) return true;
  const std::size_t from = std::max(begin_, scanned_);
  if (from < end_) {
    const void* found = std::memchr(buffer_.data() + from, '\n', end_ - from);
    if (found != nullptr) {
      line_end_ = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
      return true;
    }
  }
  scanned_ = end_;
  return false;
}

bool LineReader::has_whole_line() { return find_line_end() || (at_end_ && begin_ < end_); }

void LineReader::make_room() {
  const std::size_t held = end_ - begin_;
  if (buffer_.size() > kBufferKept && held <= kBufferKept / 2) {
    std::vector<char> smaller(std::max(kReadBytes, held * 2));
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), smaller.begin());
    buffer_.swap(smaller);
  } else if (begin_ > 0) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
  }
  scanned_ -= std::min(scanned_, begin_);
  begin_ = 0;
  end_ = held;
  if (buffer_.size() - end_ < kReadBytes) {
    buffer_.resize(std::max(buffer_.size() * 2, end_ + kReadBytes));
  }
}

LineReader::Next LineReader::fill(std::optional<std::chrono::steady_clock::time_point> deadline) {
  make_room();
  if (stream_ != nullptr) {
    const std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, stream_);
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
      if (errno == EINTR) continue;
      at_end_ = true;  // nothing can be read any more: as the end of input
      return Next::Line;
    }
    if (ready == 0) return Next::TimedOut;
    // An end asked for goes before more input.
    if (fds[1].revents != 0) return Next::Woken;
    const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // A failed read ends the input as the end of input does.
    if (got <= 0) {
      at_end_ = true;
    } else {
      end_ += static_cast<std::size_t>(got);
    }
    return Next::Line;  // look at what is buffered now
  }
}

std::shared_ptr<const void> LineReader::keep_last_line() {
  auto kept = std::make_shared<std::vector<char>>(std::move(buffer_));
  const auto from = kept->begin() + static_cast<std::ptrdiff_t>(begin_);
  const auto to = kept->begin() + static_cast<std::ptrdiff_t>(end_);
  buffer_.assign(from, to);
  buffer_.resize(std::max(buffer_.size(), kReadBytes));
  scanned_ = std::max(scanned_, begin_) - begin_;
  if (line_end_) *line_end_ -= begin_;
  end_ -= begin_;
  begin_ = 0;
  return kept;
}

LineReader::Next LineReader::next(std::string_view& line,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    if (find_line_end()) {
      line = std::string_view(buffer_.data() + begin_, *line_end_ - begin_);
      begin_ = *line_end_ + 1;
      scanned_ = begin_;
      line_end_.reset();
      return Next::Line;
    }
    if (at_end_) {
      if (begin_ == end_) return Next::EndOfInput;
      line = std::string_view(buffer_.data() + begin_, end_ - begin_);
      begin_ = end_;
      return Next::Line;
    }
    if (const Next got = fill(deadline); got != Next::Line) return got;
  }
}

}  // namespace kelmo::shell::headless
