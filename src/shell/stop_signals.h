// TERM, INT and HUP as a request to end in order, for both backends.
//
// The three are blocked from the start of the process (take_stop_signals, the first step of the
// standard start-up), so every thread inherits the block and no signal ever meets its default
// action; one thread takes them from a signalfd. The first is noted and wakes the backend, which
// waits on a descriptor (the headless reader beside its input, the window's main loop as a
// source) and asks the core for the end on its own thread. A signal that comes before the
// backend is ready stays noted until it registers: the new run of a restart takes the one that
// came during the exec at once, and ends in order once it is built.
//
// Once an end is under way, a stop signal ends the process at once with 128 + its number: a user
// who presses Ctrl-C twice, or a service manager that sends TERM again, is not kept waiting for
// the calls and the fold. What was committed is in the database's write-ahead log either way.
//
// A signal that the program was started with ignored (nohup, a background job) is neither
// blocked nor taken, and stays ignored: blocked, it would stay pending for the rest of the run
// (Linux never discards a blocked signal) and reach whatever later unblocks it.
//
// A process that never called take_stop_signals (a test binary) keeps the signals' default
// action: catch_stop_signals then only keeps the descriptor, as nothing would write to it.
// Only signals sent to the process are taken (kill, a terminal's Ctrl-C), not one a thread of
// the program raises for itself.
//
// Thread-safety: take_stop_signals once, on the main thread, before any other thread starts;
// the others from any thread.
#pragma once

#include <spawn.h>

namespace kelmo::shell {

// Blocks the stop signals not ignored at start, with nothing noted yet but one already pending
// (a restart's). Until catch_stop_signals starts the thread that takes them, a signal waits,
// pending.
void take_stop_signals();

// Writes a byte to `wake_fd` (non-blocking) when a stop signal is noted, and at once when one
// was noted before. The first call starts the thread that takes them; should it fail to start,
// the signals are unblocked again and keep their default action.
void catch_stop_signals(int wake_fd);

// The first stop signal caught, or 0.
int caught_stop_signal();

// From now on a stop signal, the first one included, ends the process at once.
void leave_at_once_on_stop_signal();

// Before the process is replaced (a restart's execve): from its return on no stop signal is
// taken, so that one that comes later stays pending across the exec (the mask survives it) for
// the new run to take. Answers the stop signal already caught, or one pending now (taken and
// noted as caught, so that the caller can end in order with 128 + its number), or 0.
int stop_taking_stop_signals();
// Takes them again, when the process was not replaced after all.
void resume_taking_stop_signals();

// Sets `attributes` so that a program the process starts begins with no signal blocked and the
// stop signals this process takes at their default action. Answers 0 or the error of the call
// that failed.
int give_default_signals(posix_spawnattr_t& attributes);

}  // namespace kelmo::shell
