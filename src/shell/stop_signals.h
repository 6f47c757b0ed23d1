// TERM, INT and HUP as a request to end in order, for both backends. The handler only notes the
// signal and writes one byte to a descriptor, both safe in a signal handler; the backend waits on
// that descriptor (the headless reader beside its input, the window's main loop as a source) and
// asks the core for the end on its own thread. A signal that the program was started with
// ignored (nohup, a background job) stays ignored.
//
// Once an end is under way, a stop signal ends the process at once with 128 + its number: a user
// who presses Ctrl-C twice, or a service manager that sends TERM again, is not kept waiting for
// the calls and the fold. What was committed is in the database's write-ahead log either way.
//
// Thread-safety: catch_stop_signals once, on the main thread; the others from any thread.
#pragma once

namespace kelmo::shell {

// Installs the handler, which writes to `wake_fd` (non-blocking) when a stop signal comes.
void catch_stop_signals(int wake_fd);

// The first stop signal caught since then, or 0.
int caught_stop_signal();

// From now on a stop signal, the first one included, ends the process at once.
void leave_at_once_on_stop_signal();

}  // namespace kelmo::shell
