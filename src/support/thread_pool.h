// A fixed set of named threads that run one Asio loop: the shell's bridge pool, its async
// runtime and the window's scheme pool. Work posted to the loop runs on whichever thread is
// free, each piece to completion.
//
// Thread-safety: post work from any thread.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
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

  // Lets the work posted so far run to its end, then joins the threads. Work posted later is
  // never run.
  void finish();
  // Stops the loop and joins the threads: running work finishes, work not yet begun is dropped.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The loop, for asio::post and for Asio objects whose waits the pool's threads serve.
  asio::io_context& context() { return context_; }

 private:
  explicit ThreadPool(std::size_t threads);

  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  std::vector<JoinedThread> threads_;
};

}  // namespace kelmo
