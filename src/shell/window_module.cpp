#include "shell/window_module.h"

#include <dlfcn.h>

#include <system_error>

#include "support/platform.h"

namespace kelmo::shell {

Result<std::filesystem::path> window_module_path() {
  auto exe = platform::running_executable();
  if (!exe) return std::unexpected(std::move(exe.error()));
  return exe->parent_path() / platform::window_module_file_name();
}

Result<std::unique_ptr<Backend>> load_window_backend(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return fail(
        "the window module {} is missing: this build of the program has no window (start with "
        "--headless to run without a window)",
        path.string());
  }
  // The module is linked to bind its own symbols at load (-z now), so a module that does not fit
  // this program fails here with the loader's text rather than later in the middle of a call.
  // The libraries it brings bind lazily, as they do in any program linked against them: binding
  // all of GTK's and WebKit's calls up front would cost the window's start some milliseconds.
  // Local: nothing else looks into it.
  void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    return fail("cannot load the window module: {}", why != nullptr ? why : "unknown error");
  }
  auto entry = reinterpret_cast<WindowModuleEntry>(dlsym(module, WINDOW_MODULE_ENTRY));
  if (entry == nullptr) {
    return fail("cannot load the window module: {} has no {}", path.string(), WINDOW_MODULE_ENTRY);
  }
  return std::unique_ptr<Backend>(entry());
}

}  // namespace kelmo::shell
