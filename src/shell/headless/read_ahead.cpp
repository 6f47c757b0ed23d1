/*
 * Keeps one tally of running calls, their request bytes and the large ones among them, under a
 * single mutex. Starting a call adds to it; finishing takes the same amounts off and wakes the
 * waiters, which test the tally again.
 */
#include "shell/headless/read_ahead.h"

namespace kelmo::shell::headless {

bool ReadAhead::room_locked(std::size_t bytes) const {
  if (calls_ >= limits_.calls) return false;
  if (calls_ == 0) return true;
  if (is_large(bytes) && large_ >= limits_.large_calls) return false;
  return bytes_ + bytes <= limits_.bytes;
}

// The answer reserves nothing: start() takes the lock anew, so another thread starting calls in
// between could use up the room.
bool ReadAhead::has_room(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  return room_locked(bytes);
}

bool ReadAhead::wait_for_room_until(std::size_t bytes,
                                    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return room_locked(bytes); });
}

bool ReadAhead::wait_until_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return calls_ == 0; });
}

void ReadAhead::start(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  ++calls_;
  bytes_ += bytes;
  if (is_large(bytes)) ++large_;
}

// `bytes` must equal what start() was given, or the unsigned totals drift or wrap.
bool ReadAhead::finish(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  --calls_;
  bytes_ -= bytes;
  if (is_large(bytes)) --large_;
  changed_.notify_all();
  answered_since_trim_ += bytes;
  if (answered_since_trim_ <= limits_.trim_after_bytes) return false;
  answered_since_trim_ = 0;
  return true;
}

}  // namespace kelmo::shell::headless
