// Named threads that run one Asio loop: the shell's bridge pool, its async runtime and the
// scheme pools. Work posted to the loop runs on whichever thread is free, each piece to
// completion.
//
// A pool either starts all its threads at once (start) or starts with none and adds one when
// work is posted and every thread it has is taken, up to its maximum (start_lazily): a program
// that answers one call then starts one thread, not the pool's worth, and each thread's first
// allocation (a malloc arena of its own) is paid only when there is work for it.
//
// Thread-safety: post work from any thread.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/thread.h"

namespace kelmo {

class ThreadPool {
 public:
  // Starts `threads` joined threads named "{name}-1", "{name}-2", ... When one cannot be made
  // it fails with the system's text, and the threads already started are stopped and joined.
  static Result<std::unique_ptr<ThreadPool>> start(std::string_view name, std::size_t threads);
  // A pool of at most `max_threads` threads of the same names, none started yet: post() starts
  // them as the work needs them.
  static std::unique_ptr<ThreadPool> start_lazily(std::string_view name, std::size_t max_threads);

  // Runs `job` on a thread of the pool, starting one first when every started thread has a job
  // and the pool is below its maximum; at the maximum, the job waits for a thread. Fails, and
  // `job` never runs, when the pool has no thread and none can be made (the system's text), or
  // once the pool was finished.
  Status post(std::function<void()> job);

  // Makes sure at least one thread serves the loop, for Asio objects (timers, sockets) whose
  // waits reach the loop without post(). Fails as post() does.
  Status serve_loop();

  // Lets the work posted so far run to its end, then joins the threads. Work posted later is
  // never run.
  void finish();
  // Stops the loop and joins the threads: running work finishes, work not yet begun is dropped.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The loop, for asio::post and for Asio objects whose waits the pool's threads serve. Work
  // given to it directly does not start threads: on a lazily started pool use post() or
  // serve_loop().
  asio::io_context& context() { return context_; }

  // How many threads the pool has started so far.
  std::size_t started_threads() const;

 private:
  ThreadPool(std::string_view name, std::size_t max_threads);
  // Starts the next thread; the caller holds mutex_.
  Status add_thread();
  void job_done();

  const std::string name_;
  const std::size_t max_threads_;
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;

  mutable std::mutex mutex_;
  std::vector<JoinedThread> threads_;  // grows under mutex_ until closed_
  std::size_t jobs_ = 0;               // posted and not yet returned
  bool closed_ = false;
};

}  // namespace kelmo
