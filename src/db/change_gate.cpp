#include "db/change_gate.h"

#include <sqlite3.h>

#include <algorithm>

#include "support/commit_credit.h"

namespace kelmo::db {

void ChangeGate::stop() {
  {
    std::unique_lock admission(admission_);
    stopped_.store(true, std::memory_order_release);
  }
  {
    // Taken so that a pause that has just found changes going on is waiting before the wake-up.
    std::lock_guard pause(pause_mutex_);
  }
  pause_ends_.notify_all();
  // sqlite3_interrupt ends what runs now and leaves an idle connection as it was (its next
  // statement starts afresh); it does not end a wait in the busy handler, pause_ends_ does.
  std::lock_guard enrolled(enrolled_mutex_);
  for (sqlite3* db : enrolled_) sqlite3_interrupt(db);
}

void ChangeGate::resume() {
  std::unique_lock admission(admission_);
  stopped_.store(false, std::memory_order_release);
}

bool ChangeGate::admit_commit() {
  std::shared_lock admission(admission_);
  if (stopped()) return false;
  if (CommitCredit* credit = thread_commit_credit()) {
    credit->committed.store(true, std::memory_order_release);
  }
  return true;
}

bool ChangeGate::pause_unless_stopped(std::chrono::milliseconds pause) {
  std::unique_lock lock(pause_mutex_);
  return !pause_ends_.wait_for(lock, pause, [this] { return stopped(); });
}

void ChangeGate::enroll(sqlite3* db) {
  std::lock_guard enrolled(enrolled_mutex_);
  enrolled_.push_back(db);
}

void ChangeGate::withdraw(sqlite3* db) {
  std::lock_guard enrolled(enrolled_mutex_);
  std::erase(enrolled_, db);
}

}  // namespace kelmo::db
