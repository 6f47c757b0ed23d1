// TERM, INT and HUP as a request to end in order. The handler only notes the signal and writes
// one byte to a descriptor, both safe in a signal handler; the headless reader waits on that
// descriptor beside its input and does the rest on its own thread. A signal that the program
// was started with ignored (nohup, a background job) stays ignored.
//
// Thread-safety: catch_stop_signals once, on the main thread; caught_stop_signal from any.
#pragma once

namespace kelmo::shell::headless {

// Installs the handler, which writes to `wake_fd` (non-blocking) when a stop signal comes.
void catch_stop_signals(int wake_fd);

// The first stop signal caught since then, or 0.
int caught_stop_signal();

}  // namespace kelmo::shell::headless
