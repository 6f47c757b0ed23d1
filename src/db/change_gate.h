// The stop of database changes that the end and the restart of the program need: once a call
// still running at the end of their wait is answered "the program is ending", it must not
// commit afterwards. A pool owns one gate and every connection it opens joins it (see
// DbPool::stop_changes); the connection's commit hook and busy handler ask the gate.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <vector>

struct sqlite3;

namespace kelmo::db {

class ChangeGate {
 public:
  // From its return on, admit_commit answers false, pauses end at once, and every statement
  // running on an enrolled connection is interrupted. A commit admitted before has credited its
  // thread's call.
  void stop();
  // Commits are admitted again.
  void resume();
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // A connection's commit hook: false once changes are stopped; otherwise credits the call of
  // the current thread (support/commit_credit.h) and answers true. The check and the credit are
  // one step as stop() sees them.
  bool admit_commit();

  // A connection's busy handler: pauses for `pause`, cut short by stop(); false when changes are
  // stopped, so that the wait for another program's lock ends at once.
  bool pause_unless_stopped(std::chrono::milliseconds pause);

  // `db` is interrupted by stop() until it is withdrawn, which its owner does before closing it.
  void enroll(sqlite3* db);
  void withdraw(sqlite3* db);

 private:
  std::atomic<bool> stopped_{false};
  // Shared by admit_commit and taken whole by stop and resume: a commit's check and credit are
  // never split by a stop.
  std::shared_mutex admission_;
  std::mutex pause_mutex_;
  std::condition_variable pause_ends_;
  std::mutex enrolled_mutex_;
  std::vector<sqlite3*> enrolled_;
};

}  // namespace kelmo::db
