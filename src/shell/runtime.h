// The shell's async runtime as an executor, for tasks that wait on sockets and timers driven by
// the runtime's own loop instead of holding one of its threads while they wait.
#pragma once

#include <asio/any_io_executor.hpp>

#include "shell/app.h"

namespace kelmo::shell {

asio::any_io_executor runtime_executor(const AppHandle& app);

}  // namespace kelmo::shell
