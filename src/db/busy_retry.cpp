#include "db/busy_retry.h"

#include <random>
#include <thread>

namespace kelmo::db {

namespace {
constexpr int kMaxPauseMs = 20;
}  // namespace

bool BusyRetry::pause_before_retry() {
  if (std::chrono::steady_clock::now() >= give_up_) return false;
  thread_local std::minstd_rand random(std::random_device{}());
  std::this_thread::sleep_for(
      std::chrono::milliseconds(std::uniform_int_distribution<int>(1, kMaxPauseMs)(random)));
  return true;
}

}  // namespace kelmo::db
