// Giving freed heap back to the system. The allocator keeps what a large piece of work freed
// for the next allocation; a long-running program that did such work once would hold it for
// the rest of its life.
//
// Thread-safety: call from any thread; it locks the allocator's arenas one at a time.
#pragma once

namespace kelmo {

// Returns the heap's free pages to the system where the allocator can (glibc's malloc_trim);
// elsewhere it does nothing.
void give_back_free_heap();

}  // namespace kelmo
