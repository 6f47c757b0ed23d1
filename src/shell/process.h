// The platform's standard start-up, run before anything else in main, and the end of the
// process.
#pragma once

#include <string>

namespace kelmo::shell {

// Takes the stop signals (shell/stop_signals.h), reopens closed standard streams on /dev/null,
// ignores SIGPIPE, gives the thread the in-program name "main" (its system name stays the
// process's), and keeps the arguments and the executable's path for a later restart.
void standard_startup(int argc, char** argv);

// What the run before this one read from standard input and did not hand out when it restarted
// (see AppHandle::restart), once; the headless reader reads it before its input.
std::string take_handed_over_input();

// Gives the log's records up to a second to go out: a record queued behind another thread's
// write to the console would go with the process when it ends or is replaced. A console nobody
// reads holds it no longer than that.
void flush_log();

// Ends the process with `status` at once. The log is flushed (flush_log), then standard output
// and standard error, each under its own lock, so a line being written is finished first.
// Nothing else runs: no exit handlers and no destructors, so threads still at work never meet
// a destroyed object. Never fflush(NULL) instead: it also waits for standard input's lock,
// which a thread blocked in a read holds for as long as the read lasts.
[[noreturn]] void end_process(int status);

}  // namespace kelmo::shell
