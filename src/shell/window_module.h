// Loading the window backend from its own module, next to the executable. A headless run
// never loads it, so it starts without the window system's libraries.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "shell/app.h"

namespace kelmo::shell {

// The function the module exports: a new backend, or null when no window system can be opened.
inline constexpr const char* WINDOW_MODULE_ENTRY = "kelmo_window_module_make_backend";
using WindowModuleEntry = Backend* (*)();

// Where the running program's window module is: platform::window_module_file_name() in the
// folder of the executable (platform::running_executable(), so a symbolic link to the program
// still finds it). Fails when the executable's path cannot be read.
Result<std::filesystem::path> window_module_path();

// Loads the module at `path` (once per process; it is never unloaded, since the backend's code
// lives in it) and makes a backend. Fails with a text saying which file is missing or why the
// loader refused it; answers null when the module loaded but no window system can be opened.
Result<std::unique_ptr<Backend>> load_window_backend(const std::filesystem::path& path);

}  // namespace kelmo::shell
