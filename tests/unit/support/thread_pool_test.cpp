#include "support/thread_pool.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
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

// A lazily started pool makes threads only as work needs them, never more than its maximum,
// and work posted while every thread is taken still runs.
TEST(ThreadPool, ALazyPoolGrowsWithItsBlockedWorkUpToItsMaximum) {
  constexpr std::size_t kMax = 3;
  constexpr int kJobs = 5;
  auto pool = ThreadPool::start_lazily("lazy", kMax);
  EXPECT_EQ(pool->started_threads(), 0u);

  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int done = 0;
  bool released = false;
  std::set<std::string> names;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool->post([&] {
      std::unique_lock lock(mutex);
      ++running;
      names.insert(std::string(current_thread_name()));
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      --running;
      ++done;
      changed.notify_all();
    }));
    EXPECT_LE(pool->started_threads(), kMax);
  }
  {
    // Every thread holds a job that waits: the pool is full, the last two jobs wait for a thread.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running == static_cast<int>(kMax); });
    EXPECT_EQ(pool->started_threads(), kMax);
    released = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done == kJobs; });
  }
  EXPECT_EQ(pool->started_threads(), kMax);
  EXPECT_EQ(names, (std::set<std::string>{"lazy-1", "lazy-2", "lazy-3"}));
}

TEST(ThreadPool, ALazyPoolStartsOneThreadForOneJobAndRefusesWorkOnceFinished) {
  auto pool = ThreadPool::start_lazily("lazy", 4);
  std::promise<std::string> ran_on;
  ASSERT_TRUE(pool->post([&] { ran_on.set_value(std::string(current_thread_name())); }));
  EXPECT_EQ(ran_on.get_future().get(), "lazy-1");
  EXPECT_EQ(pool->started_threads(), 1u);
  pool->finish();
  auto refused = pool->post([] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the lazy pool has stopped");
  EXPECT_EQ(pool->started_threads(), 1u);
}

}  // namespace
}  // namespace kelmo
