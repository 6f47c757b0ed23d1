// Restarting the program: the process is replaced by a new run of the executable it was
// started from, with the same arguments.
#pragma once

#include <string>
#include <vector>

#include "support/result.h"

namespace kelmo::shell {

// Remembers the path of the running executable (read once at start-up): after an update has
// replaced the file, a restart must run the new file, not the replaced one that the process
// still maps.
void remember_executable_path();
// The remembered path, or "/proc/self/exe" when there is none.
std::string executable_path();

// Replaces the process with `target` run with `args` (argv[0] first). Descriptors above
// standard error are closed on the way, so that the new run does not inherit listening sockets
// or files of this one. Returns only when the exec fails.
Status reexec(const std::string& target, const std::vector<std::string>& args);

}  // namespace kelmo::shell
