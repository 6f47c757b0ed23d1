// Which call a database commit belongs to. The shell marks the call that runs on a thread; the
// database layer, on every commit it accepts, sets that call's credit. When the program gives up
// waiting for a call (at an end's or a restart's bound) it stops every change first, and then
// knows which calls already committed something: those get to answer for themselves, the others
// are refused, and the refusal is true.
//
// Thread-safety: the pointer is per thread; a credit may be read from any thread.
#pragma once

#include <atomic>

namespace kelmo {

struct CommitCredit {
  std::atomic<bool> committed{false};
};

// The credit of the call running on this thread, or null.
void set_thread_commit_credit(CommitCredit* credit);
CommitCredit* thread_commit_credit();

}  // namespace kelmo
