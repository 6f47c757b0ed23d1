// Start-up, the set-up hook and the command handler of the program.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.h"
#include "sync/worker.h"
#include "updater/check.h"

namespace kelmo {

inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8 * 1024 * 1024;

struct RunOptions {
  bool headless = false;
  std::function<shell::AppContext()> build_context;  // default: kelmo::build_context
  std::optional<shell::PathEnvironment> paths;       // default: the process's
  // Makes the window backend: an error stops start-up with its text, a null backend means that
  // no window system is available. Unset: no window system. run() loads the window module.
  std::function<Result<std::unique_ptr<shell::Backend>>()> window_backend;
  std::optional<updater::CheckOptions> update_check;  // default: the program's
  std::optional<sync::WorkerOptions> sync_worker;     // default: the program's
  std::optional<shell::EndOptions> end;               // default: the program's
};

// The program: never returns. Reads its options from the process arguments (app/arguments.h):
// --help, --version and a refused argument end the process before anything starts; --headless
// starts the headless bridge, and otherwise the window module is loaded. The other options as
// given (the program gives none; the test build's entry gives the update check's and the sync
// worker's settings).
[[noreturn]] void run(RunOptions options = {});
// The same start-up with its inputs given; answers the exit status when the event loop ends
// and stops the process (status 101) on a start-up failure. The one place that stops.
int run_with(RunOptions options);

// The set-up hook. A data folder that cannot be resolved is the hook's error, which the shell
// reports as a failed set-up; the file cache folders, the database and the sync worker's thread
// fail with the whole text that start-up stops with ("failed to create file cache directories:
// {}", "failed to initialize local SQLite database: {}", "failed to spawn thread").
shell::SetupStatus setup_app(shell::AppHandle app);

// The exit hook, run once the calls of an orderly end are done: folds the database's
// write-ahead log into kelmo.db by `deadline`, so that the file alone holds the data once the
// program has ended; a failure is logged at warn level.
void before_exit(shell::AppHandle app, std::chrono::steady_clock::time_point deadline);
// When the end's or a restart's wait gives up on calls still running: stops (or, for a restart
// that could not replace the process, lets again) every change to the database.
void stop_database_changes(shell::AppHandle app, bool stop);

}  // namespace kelmo
