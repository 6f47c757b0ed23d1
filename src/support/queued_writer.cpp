#include "support/queued_writer.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace kelmo {

QueuedWriter::QueuedWriter(std::FILE* out, Options options)
    : out_(out), fd_(::fileno(out)), options_(std::move(options)) {}

namespace {
void run(QueuedWriter::Written& written) {
  if (!written) return;
  // Let go of what it holds as soon as it has run: a call's place among those read ahead, say.
  QueuedWriter::Written done = std::move(written);
  done();
}
}  // namespace

void QueuedWriter::write_line(std::string_view line, Written written) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    run(written);
    return;
  }
  if (writing_ && writer_ != std::this_thread::get_id()) {
    queued_.push_back(Queued{std::string(line), std::move(written)});
    queued_bytes_ += line.size();
    return;
  }
  // The turn's own thread (a restart answering its own call) writes at once, and keeps it.
  const bool own_turn = writing_;
  writing_ = true;
  writer_ = std::this_thread::get_id();
  lock.unlock();
  write_out(line);
  run(written);
  if (own_turn) return;
  lock.lock();
  write_queued(lock);
  give_up_turn();
}

void QueuedWriter::write_line_within(std::string_view line, std::size_t queued_bytes) {
  {
    std::unique_lock lock(mutex_);
    // The thread with the turn writes the queue itself: it would wait for itself.
    const bool own_turn = writing_ && writer_ == std::this_thread::get_id();
    if (!own_turn) room_.wait(lock, [&] { return closed_ || queued_bytes_ <= queued_bytes; });
    if (closed_) return;
  }
  write_line(line);
}

std::size_t QueuedWriter::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

void QueuedWriter::write_queued(std::unique_lock<std::mutex>& lock) {
  while (!queued_.empty() && !closed_) {
    std::vector<Queued> batch;
    batch.swap(queued_);
    lock.unlock();
    for (auto& queued : batch) {
      write_out(queued.line);
      run(queued.written);
      // The queue counts a line until it is out: what waits for room waits for the reader.
      lock.lock();
      queued_bytes_ -= queued.line.size();
      room_.notify_all();
      lock.unlock();
    }
    lock.lock();
  }
}

void QueuedWriter::give_up_turn() {
  writing_ = false;
  writer_ = {};
  idle_.notify_all();
}

void QueuedWriter::close(std::chrono::steady_clock::time_point deadline) {
  std::vector<Queued> dropped;
  {
    std::unique_lock lock(mutex_);
    wait_idle(lock, deadline);
    closed_ = true;
    dropped.swap(queued_);
    // A batch being written still counts itself down.
    for (const auto& queued : dropped) queued_bytes_ -= queued.line.size();
    room_.notify_all();
  }
  for (auto& queued : dropped) run(queued.written);
}

bool QueuedWriter::wait_written(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return wait_idle(lock, deadline);
}

bool QueuedWriter::wait_idle(std::unique_lock<std::mutex>& lock,
                             std::chrono::steady_clock::time_point deadline) {
  if (writing_ && writer_ == std::this_thread::get_id()) return queued_.empty();
  return idle_.wait_until(lock, deadline, [&] { return !writing_ && queued_.empty(); });
}

Status QueuedWriter::while_no_line_is_written(const std::function<Status()>& fn) {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return !writing_; });
  writing_ = true;
  writer_ = std::this_thread::get_id();
  // What others gave before this turn goes out first.
  write_queued(lock);
  lock.unlock();
  Status result = fn();
  lock.lock();
  write_queued(lock);
  give_up_turn();
  return result;
}

void QueuedWriter::write_out(std::string_view line) {
  if (closed_) return;  // dropped
  if (fd_ >= 0 ? write_to_descriptor(line) : write_to_stream(line)) return;
  if (closed_) return;  // nothing more was to be written anyway: the end goes on
  if (options_.on_failure) options_.on_failure();
}

bool QueuedWriter::write_to_descriptor(std::string_view line) {
  // The line end goes out with the line but is not appended to it: a large answer would be
  // copied whole.
  char line_feed = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&line_feed, 1}};
  int count = options_.add_line_feed ? 2 : 1;
  iovec* next = parts;
  while (count > 0) {
    const ssize_t n = ::writev(fd_, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor someone made non-blocking: wait until it takes more.
        pollfd ready{fd_, POLLOUT, 0};
        (void)::poll(&ready, 1, -1);
        continue;
      }
      return false;
    }
    auto written = static_cast<std::size_t>(n);
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return true;
}

bool QueuedWriter::write_to_stream(std::string_view line) {
  return std::fwrite(line.data(), 1, line.size(), out_) == line.size() &&
         (!options_.add_line_feed || std::fputc('\n', out_) != EOF) && std::fflush(out_) == 0;
}

}  // namespace kelmo
