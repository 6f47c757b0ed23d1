#include "support/thread_pool.h"

#include <fmt/format.h>

#include <asio/post.hpp>

namespace kelmo {

ThreadPool::ThreadPool(std::string_view name, std::size_t max_threads)
    : name_(name),
      max_threads_(max_threads),
      context_(static_cast<int>(max_threads)),
      keep_running_(asio::make_work_guard(context_)) {}

Result<std::unique_ptr<ThreadPool>> ThreadPool::start(std::string_view name, std::size_t threads) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool(name, threads));
  std::lock_guard lock(pool->mutex_);
  while (pool->threads_.size() < threads) {
    // On failure the destructor joins the threads already started.
    if (auto added = pool->add_thread(); !added) return std::unexpected(std::move(added.error()));
  }
  return pool;
}

std::unique_ptr<ThreadPool> ThreadPool::start_lazily(std::string_view name,
                                                     std::size_t max_threads) {
  return std::unique_ptr<ThreadPool>(new ThreadPool(name, max_threads));
}

Status ThreadPool::add_thread() {
  auto thread = start_joined_thread({fmt::format("{}-{}", name_, threads_.size() + 1), 0},
                                    [context = &context_] { context->run(); });
  if (!thread) return std::unexpected(std::move(thread.error()));
  threads_.push_back(std::move(*thread));
  return {};
}

Status ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("the {} pool has stopped", name_);
    // Every job posted and not yet returned may hold a thread: one job more than threads means
    // this one would wait, so a thread is added while the pool is below its maximum.
    if (jobs_ + 1 > threads_.size() && threads_.size() < max_threads_) {
      // A pool that has threads still runs the job, only later.
      if (auto added = add_thread(); !added && threads_.empty()) return added;
    }
    ++jobs_;
  }
  asio::post(context_, [this, job = std::move(job)] {
    struct Done {
      ThreadPool* pool;
      ~Done() { pool->job_done(); }
    } done{this};
    job();
  });
  return {};
}

void ThreadPool::job_done() {
  std::lock_guard lock(mutex_);
  --jobs_;
}

Status ThreadPool::serve_loop() {
  std::lock_guard lock(mutex_);
  if (closed_) return fail("the {} pool has stopped", name_);
  if (!threads_.empty() || max_threads_ == 0) return {};
  return add_thread();
}

std::size_t ThreadPool::started_threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void ThreadPool::finish() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;  // from here on threads_ does not change
  }
  keep_running_.reset();  // run() returns once the loop runs out of work
  for (auto& thread : threads_) thread.join();
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  keep_running_.reset();
  context_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace kelmo
