// The window backend: GTK 3 windows with a WebKitGTK webview each, the command bridge over a
// script message handler, the application's own scheme serving the embedded front end, and
// the program's custom schemes.
//
// Threads: GTK's main loop runs on the main thread, and every GTK and WebKit object is touched
// only there; work from other threads enters through main_thread.h (run_on_main). On the
// webview's side:
//   - a command call arrives on the main thread and goes to AppHandle::deliver: a command that
//     its table row declares quick runs at once, right there, and must do no I/O and never
//     wait; every other call crosses to the bridge pool once (a task then takes a thread of its
//     own), and its answer comes back to the main loop once;
//   - events may be emitted from any thread; the script that delivers each runs on the main
//     thread;
//   - scheme requests are answered on the main thread when the asset is small or already
//     decoded, and otherwise on the scheme pool, the answer again posted back;
//   - exit, window commands and dialogs may be asked for from any thread and run on the main
//     thread. Every orderly end goes through the core's end (AppHandle::exit), which refuses
//     the calls not started and ends the loop: exit(), TERM, INT and HUP (taken by the core's
//     watcher, shell/stop_signals.h, and taken up on the loop, with 128 + the signal's number),
//     the last window closed (status 0) and a web process lost too often (status 1); the core
//     then gives the calls still running their bounded wait, and the exit hook runs after it.
#pragma once

#include <memory>

#include "shell/app.h"

namespace kelmo::shell::gtk {

// Null when no window system can be opened (no display).
std::unique_ptr<Backend> make_backend();

}  // namespace kelmo::shell::gtk
