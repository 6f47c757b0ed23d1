#include "support/thread_pool.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>

namespace kelmo {
namespace {

TEST(ThreadPool, RunsPostedWorkOnItsNamedThreadsAndJoinsThemWhenDestroyed) {
  constexpr int kThreads = 3;
  auto pool = ThreadPool::start("worker", kThreads);
  ASSERT_TRUE(pool) << pool.error().message;
  // Every thread takes one piece and waits until all three have one, so each piece shows the
  // name of a different thread.
  std::mutex mutex;
  std::set<std::string> names;
  std::promise<void> all_started;
  std::shared_future<void> go = all_started.get_future().share();
  std::atomic<int> started = 0;
  for (int i = 0; i < kThreads; ++i) {
    asio::post((*pool)->context(), [&] {
      {
        std::lock_guard lock(mutex);
        names.insert(std::string(current_thread_name()));
      }
      if (++started == kThreads) all_started.set_value();
      go.wait();
    });
  }
  go.wait();
  pool->reset();  // joins: the pieces have all returned
  EXPECT_EQ(names, (std::set<std::string>{"worker-1", "worker-2", "worker-3"}));
}

TEST(ThreadPool, FinishRunsThePostedWorkToItsEndFirst) {
  auto pool = ThreadPool::start("worker", 2);
  ASSERT_TRUE(pool) << pool.error().message;
  std::atomic<int> done = 0;
  for (int i = 0; i < 100; ++i) asio::post((*pool)->context(), [&] { ++done; });
  (*pool)->finish();
  EXPECT_EQ(done, 100);
}

}  // namespace
}  // namespace kelmo
