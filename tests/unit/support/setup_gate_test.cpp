/*
 * Checks that SetupGate runs a set-up once and keeps its result, value or failure, for later
 * callers. Closing the gate waits for a set-up in progress; a gate closed before its first use
 * refuses with the text given to its constructor.
 */
#include "support/setup_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kelmo {
namespace {

TEST(SetupGate, RunsTheSetUpOnceAndAnswersItsResultToEveryCaller) {
  SetupGate<int> gate("closed");
  int runs = 0;
  // Each run would answer a new number, so a second run would show as 2. The failing gate below
  // shares the counter, and its final 2 means one run for each gate.
  auto set_up = [&]() -> Result<int> { return ++runs; };
  EXPECT_EQ(gate.enter(set_up).value_or(-1), 1);
  EXPECT_EQ(gate.enter(set_up).value_or(-1), 1);
  EXPECT_EQ(runs, 1);

  // A failure is kept too: a library that could not be loaded is not tried on every request.
  SetupGate<int> failing("closed");
  auto fails = [&]() -> Result<int> {
    ++runs;
    return fail("cannot load libx.so.1: not found");
  };
  EXPECT_EQ(failing.enter(fails).error().message, "cannot load libx.so.1: not found");
  EXPECT_EQ(failing.enter(fails).error().message, "cannot load libx.so.1: not found");
  EXPECT_EQ(runs, 2);
}

TEST(SetupGate, ClosingWaitsForASetUpInProgressAndStopsLaterOnes) {
  SetupGate<int> gate("cannot set up: the process is ending");
  // The first promise tells that the set-up has begun, the second holds it there. Closing before
  // it had begun would make the gate refuse it, and the wait for entered would never end.
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> set_up_returned = false;
  std::thread first([&] {
    (void)gate.enter([&]() -> Result<int> {
      entered.set_value();
      release.get_future().wait();
      set_up_returned = true;
      return 7;
    });
  });
  entered.get_future().wait();
  auto closing = std::async(std::launch::async, [&] {
    gate.close();
    // Read after close() returns, so false would mean that it did not wait.
    return set_up_returned.load();
  });
  release.set_value();
  EXPECT_TRUE(closing.get()) << "close() returned while the set-up was running";
  first.join();
  // What was set up before the gate closed is still answered.
  EXPECT_EQ(gate.enter([]() -> Result<int> { return 8; }).value_or(-1), 7);

  SetupGate<int> unused("cannot set up: the process is ending");
  unused.close();
  bool ran = false;
  auto refused = unused.enter([&]() -> Result<int> {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot set up: the process is ending");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kelmo
