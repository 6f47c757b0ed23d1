// An output of whole lines (the headless bridge's answers, the console log) that many threads
// write, each line whole, in the order given.
//
// No thread waits behind another's write. A line given while another thread writes is queued,
// and the thread under way writes it after its own, so that a reader who stopped reading blocks
// one thread, in write(2), and no other: the calls that answer, the records they log, the end
// itself go on. To a descriptor it writes with write(2) rather than through stdio, whose stream
// lock a blocked write would hold (and the flush at the process's end with it).
//
// A line may carry what to do once it is out (`Written`): the headless bridge counts a call
// among those read ahead until its answer is written, not merely queued, so that a reader who
// stopped reading stops the bridge's own reading too, and the queue holds no more than the
// read-ahead lets in. Lines that nothing else bounds (the program's own events) wait for room
// instead (write_line_within).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/result.h"

namespace kelmo {

class QueuedWriter {
 public:
  // What a line is written with, and what to do when the output fails (a reader gone: EPIPE,
  // mostly); it runs on the thread that wrote, with the turn, and may end the process.
  struct Options {
    bool add_line_feed = true;
    std::function<void()> on_failure;
  };
  QueuedWriter(std::FILE* out, Options options);

  // Runs once the line is out, or will never go out (dropped at the close, the output failed):
  // on the thread that wrote it, with no lock held.
  using Written = std::function<void()>;

  // Writes `line` (and a line feed), or queues it behind the write under way.
  void write_line(std::string_view line, Written written = {});
  // The same, but first waits while more than `queued_bytes` wait in the queue, until the queue
  // takes it or the writer is closed (which drops the line).
  void write_line_within(std::string_view line, std::size_t queued_bytes);
  // The bytes of the lines that wait in the queue.
  std::size_t queued_bytes() const;

  // Writes nothing from now on: waits until every line given has been written or `deadline`
  // passes, whichever is first (a reader who stopped reading does not hold it longer), and
  // drops what is left. At an orderly end this comes before the write-ahead log is folded into
  // kelmo.db: an answer written after the fold could acknowledge an edit that kelmo.db alone
  // would not hold. A failure after the close is no failure.
  void close(std::chrono::steady_clock::time_point deadline);
  // Waits until every line given has been written, or `deadline` passes; true when all went
  // out. Before the process ends or is replaced at once: a line queued behind another thread's
  // write would go with the process otherwise. On the thread that has the turn it returns at
  // once (that thread writes the queue itself, after its own line).
  bool wait_written(std::chrono::steady_clock::time_point deadline);
  // Writes again after a close (a test harness that runs one bridge over several inputs).
  void reopen() { closed_ = false; }

  // Runs `fn` once every line given has been written, and keeps every other thread's line out
  // (queued) while it runs; the lines `fn` writes itself go out at once.
  Status while_no_line_is_written(const std::function<Status()>& fn);

 private:
  // With the turn and mutex_ held: writes what others queued meanwhile.
  void write_queued(std::unique_lock<std::mutex>& lock);
  struct Queued {
    std::string line;
    Written written;
  };
  // With mutex_ held: waits until no thread writes and nothing is queued, or `deadline`.
  bool wait_idle(std::unique_lock<std::mutex>& lock,
                 std::chrono::steady_clock::time_point deadline);
  // With mutex_ held.
  void give_up_turn();
  // With the turn, mutex_ not held.
  void write_out(std::string_view line);
  bool write_to_descriptor(std::string_view line);
  bool write_to_stream(std::string_view line);

  std::FILE* out_;
  int fd_;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::condition_variable room_;  // the queue shrank, or the writer closed
  bool writing_ = false;          // a thread has the turn to write
  std::thread::id writer_;        // which
  std::atomic<bool> closed_{false};
  std::vector<Queued> queued_;
  std::size_t queued_bytes_ = 0;
};

}  // namespace kelmo
