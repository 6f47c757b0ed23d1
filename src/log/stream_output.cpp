#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "log/log.h"
#include "support/platform.h"
#include "support/thread.h"

namespace kelmo::log {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::log";
// The writer's stack: it formats one record now and then (the drop notice), nothing deeper.
constexpr std::size_t kWriterStackBytes = 256 * 1024;
// A buffer that held a burst keeps at most this much room once the burst is written.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// Records come one or two a call: after a write the writer gathers what comes for this long
// before it writes again, rather than be woken for each record (a wake and a switch to this
// thread for each made a call through the bridge measurably slower). A console shows a record
// this much later at most.
constexpr auto kLinger = std::chrono::milliseconds(5);
// Gathered past this, the writer is woken to write at once.
constexpr std::size_t kEarlyBytes = 16 * 1024;

std::string drop_notice(std::uint64_t dropped) {
  return format_record(
      std::chrono::system_clock::now(), kLogTarget, Level::Warn,
      fmt::format("log: {} {} not written to the console, which did not take {}", dropped,
                  dropped == 1 ? "record was" : "records were", dropped == 1 ? "it" : "them"));
}

// Writes `text`, whole records, in pieces of at most PIPE_BUF bytes that end at a record's end
// (a longer record goes alone): a pipe takes such a piece in one go, so another writer of the
// same pipe never lands inside a record. A console that failed (its reader gone, the descriptor
// closed) loses what is left, as it would lose each record written alone; the file keeps them.
void write_records(int fd, std::string_view text) {
  while (!text.empty()) {
    std::size_t piece = text.size();
    if (piece > PIPE_BUF) {
      const auto last_end = text.substr(0, PIPE_BUF).rfind('\n');
      const auto first_end = text.find('\n');
      piece = last_end != std::string_view::npos    ? last_end + 1
              : first_end != std::string_view::npos ? first_end + 1
                                                    : text.size();
    }
    if (platform::write_all(fd, text.substr(0, piece)) != 0) return;
    text.remove_prefix(piece);
  }
}

}  // namespace

struct StreamOutput::Console {
  Console(int descriptor, ConsoleOptions console_options)
      : fd(descriptor), options(console_options) {}
  ~Console() {
    if (fd >= 0) ::close(fd);
  }

  // The writer's loop: takes all that is queued, writes it, and again, until the output is gone
  // and nothing is left.
  void run() {
    std::string batch;
    std::unique_lock lock(mutex);
    writer = std::this_thread::get_id();
    for (;;) {
      while (queue.empty() && !output_gone) {
        sleeping = true;
        wake.wait(lock);
      }
      sleeping = false;
      if (queue.empty()) return;
      batch.swap(queue);
      lock.unlock();
      write_records(fd, batch);
      lock.lock();
      pending -= batch.size();
      batch.clear();
      if (batch.capacity() > kKeptBufferBytes) std::string().swap(batch);
      if (pending == 0 && dropped > 0) {
        queue = drop_notice(dropped);
        pending = queue.size();
        dropped = 0;
      }
      if (pending == 0) idle.notify_all();
      if (!output_gone && flushing == 0) {
        (void)wake.wait_for(lock, kLinger, [&] {
          return output_gone || flushing > 0 || queue.size() >= kEarlyBytes;
        });
      }
    }
  }

  const int fd;
  const ConsoleOptions options;
  std::mutex mutex;
  std::condition_variable wake;  // the writer, for records given
  std::condition_variable idle;  // flush, when everything given was written
  std::string queue;             // records given, not yet taken by the writer
  std::size_t pending = 0;       // bytes given and not yet written: the queue and the batch
  std::uint64_t dropped = 0;     // records dropped since the console last took everything
  bool sleeping = false;         // the writer waits for records, with none gathered
  int flushing = 0;              // threads waiting for everything to go out: no gathering
  bool output_gone = false;      // the output was destroyed: write what is left and end
  bool has_writer = false;
  std::thread::id writer;
};

StreamOutput::StreamOutput(std::FILE* stream, ConsoleOptions options) {
  const int own = ::fcntl(::fileno(stream), F_DUPFD_CLOEXEC, 3);
  console_ = std::make_shared<Console>(own, options);
  // Without a descriptor or a writer, the console drops every record; the file keeps them.
  if (own < 0) return;
  console_->has_writer =
      start_detached_thread({"console", kWriterStackBytes}, [console = console_] {
        console->run();
      }).has_value();
}

StreamOutput::~StreamOutput() {
  {
    std::lock_guard lock(console_->mutex);
    console_->output_gone = true;
  }
  console_->wake.notify_one();
}

void StreamOutput::write(std::string_view line) {
  Console& console = *console_;
  std::unique_lock lock(console.mutex);
  // Once a record is dropped, so is each one after it until the writer has caught up: the
  // console then shows one notice for the gap rather than a record here and there.
  if (!console.has_writer || console.dropped > 0 ||
      (console.pending > 0 && console.pending + line.size() > console.options.queue_bytes)) {
    ++console.dropped;
    return;
  }
  const bool was_early = console.queue.size() >= kEarlyBytes;
  console.queue.append(line);
  console.pending += line.size();
  const bool wake =
      std::exchange(console.sleeping, false) || (!was_early && console.queue.size() >= kEarlyBytes);
  lock.unlock();
  if (wake) console.wake.notify_one();
}

bool StreamOutput::flush(std::chrono::steady_clock::time_point deadline) {
  Console& console = *console_;
  std::unique_lock lock(console.mutex);
  if (console.writer == std::this_thread::get_id()) return console.pending == 0;
  ++console.flushing;
  console.wake.notify_one();
  const bool out = console.idle.wait_until(lock, deadline, [&] { return console.pending == 0; });
  --console.flushing;
  return out;
}

std::size_t StreamOutput::queued_bytes() const {
  std::lock_guard lock(console_->mutex);
  return console_->pending;
}

}  // namespace kelmo::log
