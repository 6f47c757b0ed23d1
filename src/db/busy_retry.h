// Waiting out a write lock that other programs on the same file keep taking.
//
// A writer that finds the lock taken waits in SQLite's busy handler, which polls ever less often
// the longer it waits. With many programs writing to one file, a writer that has waited a while
// keeps losing the lock to newcomers that poll every millisecond, until its busy timeout runs
// out and its edit is refused. Starting the wait over after a short random pause puts it back
// among the first in line, and a bound keeps the whole wait finite.
//
// Thread-safety: an object belongs to the one write it bounds.
#pragma once

#include <chrono>

namespace kelmo::db {

// How long a write keeps trying and how long it pauses between tries; the defaults are the
// program's. Tests shorten them to reach the give-up in milliseconds.
struct BusyRetryOptions {
  // The longest a write keeps trying before it answers "database is locked".
  std::chrono::milliseconds total{30'000};
  // Each pause lasts from 1 ms to this, at random.
  std::chrono::milliseconds max_pause{20};
};

// The tries of one write that keeps finding the database locked, from its first try on.
class BusyRetry {
 public:
  explicit BusyRetry(BusyRetryOptions options = {})
      : max_pause_(options.max_pause), give_up_(std::chrono::steady_clock::now() + options.total) {}

  // After a try that found the database locked: false once `total` has passed since this object
  // was made; otherwise pauses 1 ms to `max_pause`, at random, and answers true.
  bool pause_before_retry();

 private:
  std::chrono::milliseconds max_pause_;
  std::chrono::steady_clock::time_point give_up_;
};

}  // namespace kelmo::db
