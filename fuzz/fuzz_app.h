// What the fuzz targets that run commands share: one application for the whole fuzzing run,
// built like the test application (no window, no plugins that start programs), with the states
// the set-up hook registers, over a real kelmo.db in a fresh temporary folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "shell/app.h"

namespace kelmo::fuzzing {

// The sandbox: `root` holds the data folder (`data_dir`, where kelmo.db and the file cache
// live) and, beside it, `outside`, which nothing may ever open.
struct Sandbox {
  std::filesystem::path root;
  std::filesystem::path data_dir;
  std::filesystem::path outside;
};

// Built on first use and kept for the process's life; the folder is removed at exit.
const Sandbox& sandbox();

// Registers the states of the one fuzzing run (one pool over the sandbox's kelmo.db) with
// `app`, so that an application built per input shares them.
void manage_shared_states(const shell::AppHandle& app);

// The application with DbPool, ActivePageState, ServerUrlState and UpdateState registered;
// its paths resolve into the sandbox.
shell::AppHandle& fuzz_app();

// Commands that a fuzzer must not run: they reach out of the process (a request to any address
// the input names, a listener on the sign-in's fixed port and a browser launched). Their
// parsers have fuzz targets of their own.
bool is_outbound_command(std::string_view name);

// The environment that resolves the application's folders into the sandbox.
shell::PathEnvironment sandbox_environment();

// Stops the process with `what` on standard error: a fuzzer's way to report a broken property.
[[noreturn]] void fail_property(std::string_view what);

}  // namespace kelmo::fuzzing
