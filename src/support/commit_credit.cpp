/*
 * Keeps a borrowed pointer per thread, so it needs no lock.
 */
#include "support/commit_credit.h"

namespace kelmo {

namespace {
thread_local CommitCredit* current_credit = nullptr;
}  // namespace

// The previous pointer is not kept.
void set_thread_commit_credit(CommitCredit* credit) { current_credit = credit; }

CommitCredit* thread_commit_credit() { return current_credit; }

}  // namespace kelmo
