#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/plugins/plugins.h"
#include "shell/stop_signals.h"
#include "support/thread.h"

extern char** environ;

namespace kelmo::shell::plugins {

namespace {

// Starts argv with standard input on /dev/null and standard output on standard error (in
// headless mode standard output carries the bridge), none of our other descriptors, and the
// signals as a program started from a shell has them: the stop signals this process blocks
// would otherwise stay blocked in the program, which TERM then could not end.
Result<pid_t> spawn(const std::vector<std::string>& args) {
  if (args.empty()) return fail("no program to start");
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  pid_t pid = 0;
  int error = give_default_signals(attributes);
  if (error == 0)
    error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail("failed to start {}: {}", args[0], std::strerror(error));
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Launcher Launcher::system() {
  Launcher launcher;
  launcher.start = [](const std::vector<std::string>& argv) -> Status {
    auto pid = spawn(argv);
    if (!pid) return std::unexpected(pid.error());
    // The program may run long after the call is answered; a thread of its own reaps it.
    return start_detached_thread({"reaper", 0}, [pid = *pid] { wait_for(pid); });
  };
  launcher.run = [](const std::vector<std::string>& argv) -> Result<int> {
    auto pid = spawn(argv);
    if (!pid) return std::unexpected(pid.error());
    return wait_for(*pid);
  };
  return launcher;
}

}  // namespace kelmo::shell::plugins
