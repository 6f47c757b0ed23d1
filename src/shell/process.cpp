#include "shell/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "shell/app.h"
#include "shell/stop_signals.h"
#include "support/platform.h"
#include "support/thread.h"

namespace kelmo::shell {

namespace {
std::string& handed_over_storage() {
  static auto* bytes = new std::string();
  return *bytes;
}
}  // namespace

void standard_startup(int argc, char** argv) {
  // First, before any thread starts: every thread inherits the block, and a stop signal that
  // comes now, or came during the exec of a restart, waits for the end in order.
  take_stop_signals();
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  // The main thread keeps the process's own name: naming it at the operating-system level
  // would rename the process for ps and pgrep, and every thread started later would inherit it.
  // "main" is its name inside the program only.
  set_main_thread_name();
  std::vector<std::string> args(argv, argv + argc);
  set_process_arguments(std::move(args));
  platform::remember_executable_path();
  handed_over_storage() = platform::take_handed_over_bytes();
}

std::string take_handed_over_input() { return std::exchange(handed_over_storage(), {}); }

void flush_log() {
  constexpr auto kConsoleWait = std::chrono::seconds(1);
  log::Logger::instance().flush(std::chrono::steady_clock::now() + kConsoleWait);
}

void end_process(int status) {
  flush_log();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace kelmo::shell
