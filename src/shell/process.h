// The platform's standard start-up, run before anything else in main.
#pragma once

namespace kelmo::shell {

// Reopens closed standard streams on /dev/null, ignores SIGPIPE, names the thread "main",
// and keeps the arguments and the executable's path for a later restart.
void standard_startup(int argc, char** argv);

}  // namespace kelmo::shell
