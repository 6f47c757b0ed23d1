/*
 * Pins down when a new request may start while earlier ones are unanswered, and when a trim is
 * due. `start` adds a request's bytes to those in flight, `finish` takes the same number off again
 * and reports whether to trim, and `has_room` judges the next request against what remains. Two
 * sets of limits are used, so that the large-call rule can be tested apart from the plain call and
 * byte limits.
 */
#include "shell/headless/read_ahead.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace kelmo::shell::headless {
namespace {

constexpr ReadAhead::Limits kLimits{.calls = 4, .bytes = 100, .trim_after_bytes = 50};

TEST(ReadAhead, ReadsAheadUpToTheCallAndByteLimits) {
  struct Case {
    const char* what;
    std::vector<std::size_t> in_flight;  // request bytes of the calls not yet answered
    std::size_t next;
    bool room;
  };
  // An empty queue admits a request of any size, as a line over the limit could otherwise never
  // start. Behind others the sum counts: 60 + 30 + 10 is 100 and fits, 11 makes 101 and does not.
  // The call limit holds even for a request of 0 bytes.
  const Case cases[] = {
      {"nothing in flight", {}, 10, true},
      {"a line over the byte limit, alone", {}, 1000, true},
      {"a line over the byte limit, behind another", {1}, 1000, false},
      {"up to the byte limit exactly", {60, 30}, 10, true},
      {"one byte past it", {60, 30}, 11, false},
      {"one call below the call limit", {1, 1, 1}, 1, true},
      {"at the call limit", {1, 1, 1, 1}, 0, false},
  };
  for (const auto& c : cases) {
    ReadAhead ahead(kLimits);
    for (const std::size_t bytes : c.in_flight) ahead.start(bytes);
    EXPECT_EQ(ahead.has_room(c.next), c.room) << c.what;
  }
}

// Large calls are bounded on their own, below the call and byte limits.
TEST(ReadAhead, ReadsAheadAtMostTheLargeCallLimitOfLargeCalls) {
  constexpr ReadAhead::Limits limits{
      .calls = 8, .bytes = 1000, .large_call_bytes = 100, .large_calls = 2};
  struct Case {
    const char* what;
    std::vector<std::size_t> in_flight;
    std::size_t next;
    bool room;
  };
  // Large means strictly more than 100 bytes, so 101 is refused behind two large calls while 100
  // is admitted. The sums stay at or below 1000 bytes and 8 calls wherever something is in flight,
  // so a refusal here comes from the large-call limit.
  const Case cases[] = {
      {"a large call behind one", {200}, 200, true},
      {"a large call behind two", {200, 200}, 101, false},
      {"a call at the large size is not large", {200, 200}, 100, true},
      {"small calls behind two large ones", {200, 200, 10, 10}, 10, true},
      {"a large call alone, whatever the limit", {}, 5000, true},
  };
  for (const auto& c : cases) {
    ReadAhead ahead(limits);
    for (const std::size_t bytes : c.in_flight) ahead.start(bytes);
    EXPECT_EQ(ahead.has_room(c.next), c.room) << c.what;
  }
  ReadAhead ahead(limits);
  ahead.start(200);
  ahead.start(300);
  static_cast<void>(ahead.finish(300));
  EXPECT_TRUE(ahead.has_room(300)) << "an answered large call makes room for the next";
}

TEST(ReadAhead, AnswersMakeRoomAgain) {
  ReadAhead ahead(kLimits);
  ahead.start(70);
  ahead.start(30);
  EXPECT_FALSE(ahead.has_room(1));
  // Leaves 30 bytes in flight: 70 more reaches 100 exactly, 71 passes it.
  static_cast<void>(ahead.finish(70));
  EXPECT_TRUE(ahead.has_room(70));
  EXPECT_FALSE(ahead.has_room(71));
}

TEST(ReadAhead, TrimIsDueOnceAnsweredRequestsPassTheAmountSinceTheLastTrim) {
  ReadAhead ahead(kLimits);
  std::vector<bool> due;
  // The amount must start over at an answer that reports a trim, or 49 would already be due.
  for (const std::size_t bytes : {30, 20, 1, 200, 49, 2}) {
    ahead.start(bytes);
    due.push_back(ahead.finish(bytes));
  }
  // 30 + 20 is not past 50; one byte more is. 200 alone is; then 49, then 49 + 2.
  EXPECT_EQ(due, (std::vector<bool>{false, false, true, true, false, true}));
}

}  // namespace
}  // namespace kelmo::shell::headless
