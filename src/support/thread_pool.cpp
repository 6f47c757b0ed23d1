#include "support/thread_pool.h"

#include <fmt/format.h>

namespace kelmo {

ThreadPool::ThreadPool(std::size_t threads)
    : context_(static_cast<int>(threads)), keep_running_(asio::make_work_guard(context_)) {}

Result<std::unique_ptr<ThreadPool>> ThreadPool::start(std::string_view name, std::size_t threads) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool(threads));
  for (std::size_t i = 1; i <= threads; ++i) {
    auto thread = start_joined_thread({fmt::format("{}-{}", name, i), 0},
                                      [context = &pool->context_] { context->run(); });
    if (!thread) return std::unexpected(std::move(thread.error()));  // the destructor joins
    pool->threads_.push_back(std::move(*thread));
  }
  return pool;
}

void ThreadPool::finish() {
  keep_running_.reset();  // run() returns once the loop runs out of work
  for (auto& thread : threads_) thread.join();
}

ThreadPool::~ThreadPool() {
  keep_running_.reset();
  context_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace kelmo
