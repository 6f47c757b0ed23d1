#include "db/busy_retry.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelmo::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BusyRetry, TheProgramWaitsThirtySecondsInPausesOfUpToTwentyMilliseconds) {
  const BusyRetryOptions options;
  EXPECT_EQ(options.total, 30s);
  EXPECT_EQ(options.max_pause, 20ms);
}

// A write that keeps finding the database locked pauses, tries again, and gives up once its
// bound has passed, not before.
TEST(BusyRetry, GivesUpOnceItsBoundHasPassed) {
  const auto started = Clock::now();
  BusyRetry retry({.total = 40ms, .max_pause = 2ms});
  int pauses = 0;
  while (retry.pause_before_retry()) ++pauses;
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 40ms);
  EXPECT_LT(waited, 5s) << "a loaded machine may be slow, never this slow";
  EXPECT_GE(pauses, 1);
  // Once given up it stays given up.
  EXPECT_FALSE(retry.pause_before_retry());
}

TEST(BusyRetry, ABoundOfZeroGivesUpAtOnce) {
  BusyRetry retry({.total = 0ms, .max_pause = 20ms});
  const auto started = Clock::now();
  EXPECT_FALSE(retry.pause_before_retry());
  EXPECT_LT(Clock::now() - started, 1s);
}

}  // namespace
}  // namespace kelmo::db
