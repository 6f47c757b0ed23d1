/*
 * Bounds one write's retries by a steady-clock deadline, with random sleeps between them.
 */
#include "db/busy_retry.h"

#include <algorithm>
#include <random>
#include <thread>

namespace kelmo::db {

bool BusyRetry::pause_before_retry() {
  if (std::chrono::steady_clock::now() >= give_up_) return false;
  thread_local std::minstd_rand random(std::random_device{}());
  // The distribution needs an upper bound of at least 1: a max_pause of 0 sleeps 1 ms.
  const auto longest = std::max<std::chrono::milliseconds::rep>(max_pause_.count(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(
      std::uniform_int_distribution<std::chrono::milliseconds::rep>(1, longest)(random)));
  return true;
}

}  // namespace kelmo::db
