// Start-up, the set-up hook and the command handler of the program.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.h"
#include "updater/check.h"

namespace kelmo {

inline constexpr std::size_t CONTEXT_THREAD_STACK_BYTES = 8 * 1024 * 1024;

struct RunOptions {
  bool headless = false;
  std::function<shell::AppContext()> build_context;                 // default: kelmo::build_context
  std::optional<shell::PathEnvironment> paths;                      // default: the process's
  std::function<std::unique_ptr<shell::Backend>()> window_backend;  // null: no window system
  std::optional<updater::CheckOptions> update_check;                // default: the program's
};

// The program: never returns. Reads --headless from the process arguments.
[[noreturn]] void run();
// The same start-up with its inputs given; answers the exit status when the event loop ends
// and stops the process (status 101) on a start-up failure.
int run_with(RunOptions options);

// Registered by the window backend's start-up, when the program is built with one.
void set_window_backend_factory(std::function<std::unique_ptr<shell::Backend>()> factory);

// Set by the entry of test builds only: the update check's settings for run().
void set_update_check_options(updater::CheckOptions options);

Status setup_app(shell::AppHandle app);

}  // namespace kelmo
