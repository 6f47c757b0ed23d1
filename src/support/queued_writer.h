// An output of whole lines (the headless bridge's answers, the console log) that many threads
// write, each line whole, in the order given.
//
// No thread waits behind another's write. A line given while another thread writes is queued,
// and the thread under way writes it after its own, so that a reader who stopped reading blocks
// one thread, in write(2), and no other: the calls that answer, the records they log, the end
// itself go on. To a descriptor it writes with write(2) rather than through stdio, whose stream
// lock a blocked write would hold (and the flush at the process's end with it).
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

  // Writes `line` (and a line feed), or queues it behind the write under way.
  void write_line(std::string_view line);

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
  std::mutex mutex_;
  std::condition_variable idle_;
  bool writing_ = false;    // a thread has the turn to write
  std::thread::id writer_;  // which
  std::atomic<bool> closed_{false};
  std::vector<std::string> queued_;
};

}  // namespace kelmo
