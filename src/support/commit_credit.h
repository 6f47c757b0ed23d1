// Whether a call committed anything to the database, known to the code that runs the call
// without the database code knowing about calls: the shell core points the thread that runs a
// call at the call's credit, and the database layer sets it on that thread whenever one of its
// commits is accepted. A call whose credit is still false when database changes are stopped
// (DbPool::stop_changes) changed nothing and never will, so refusing it is true.
//
// Thread-safety: the pointer is the current thread's own. The credit may be read from any thread
// while the call's thread sets it.
#pragma once

#include <atomic>

namespace kelmo {

struct CommitCredit {
  std::atomic<bool> committed{false};
};

// Points the current thread at `credit` (nullptr: no call runs on it). The credit must outlive
// the time the thread points at it.
void set_thread_commit_credit(CommitCredit* credit);
// The credit the current thread points at, or nullptr.
CommitCredit* thread_commit_credit();

}  // namespace kelmo
