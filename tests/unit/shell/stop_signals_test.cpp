// The stop signals as one thread takes them. Each case runs in a child process of its own, which
// takes the signals as the program's start-up does (this test binary does not: it keeps their
// default action), and may end at once; the child answers through its exit status.
#include "shell/stop_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/platform.h"
#include "support/program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kelmo::shell {
namespace {

// What a child answers when every step went as it should; any other status names the step that
// did not.
constexpr int kPassed = 0;
// A child that hangs is ended by SIGALRM, and the test fails on its status.
constexpr unsigned kChildBoundSeconds = 30;

// Runs `body` in a child process that took the stop signals, and answers its wait status.
int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kChildBoundSeconds);
    take_stop_signals();
    catch_stop_signals(-1);  // not a descriptor this binary's parent made for another test
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string described(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

bool pending(int number) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, number) == 1;
}

// Whether a byte comes on `fd` within the child's bound.
bool woken(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(kChildBoundSeconds) * 1000) != 1) return false;
  char byte = 0;
  return ::read(fd, &byte, 1) == 1;
}

// Waits until the watcher noted a signal.
void wait_until_caught() {
  while (caught_stop_signal() == 0) ::usleep(1000);
}

// A signal that comes while the signals are not taken stays pending, noted by nobody; then
// either the watcher takes it once resumed, or the next stop takes it itself. Either way it is
// noted once, and the registered descriptor is woken.
TEST(StopSignals, ASignalWhileNotTakenStaysPendingUntilTaken) {
  struct Case {
    const char* name;
    bool resume;  // false: a second stop_taking takes it
  };
  for (const Case c : {Case{"resumed", true}, Case{"stopped again", false}}) {
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(c.name) + ", " + strsignal(number));
      const int status = in_child([&] {
        int wake[2];
        if (::pipe(wake) != 0) return 1;
        catch_stop_signals(wake[1]);
        if (stop_taking_stop_signals() != 0) return 2;
        ::kill(::getpid(), number);
        // Were the watcher still taking, it would have taken it by now.
        ::usleep(20'000);
        if (!pending(number)) return 3;
        if (caught_stop_signal() != 0) return 4;
        if (c.resume) {
          resume_taking_stop_signals();
          if (!woken(wake[0])) return 5;
        } else {
          if (stop_taking_stop_signals() != number) return 6;
          if (!woken(wake[0])) return 7;
          // Already noted: a further stop answers it and takes nothing.
          if (stop_taking_stop_signals() != number) return 8;
        }
        if (caught_stop_signal() != number) return 9;
        if (pending(number)) return 10;
        return kPassed;
      });
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kPassed) << described(status);
    }
  }
}

// A signal noted before anyone registered wakes the descriptor at its registration.
TEST(StopSignals, ASignalNotedBeforeRegistrationWakesAtOnce) {
  const int status = in_child([] {
    ::kill(::getpid(), SIGHUP);
    wait_until_caught();
    int wake[2];
    if (::pipe(wake) != 0) return 1;
    catch_stop_signals(wake[1]);
    if (!woken(wake[0])) return 2;
    return caught_stop_signal() == SIGHUP ? kPassed : 3;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kPassed) << described(status);
}

// A second signal, or any once the end is under way, ends the process at once with 128 + its
// number, and never by the signal's default action.
TEST(StopSignals, ASecondSignalOrOneDuringAnEndLeavesAtOnce) {
  struct Case {
    const char* name;
    int first;  // 0: none, the end is under way instead
    int second;
  };
  const Case cases[] = {
      {"second", SIGTERM, SIGTERM},
      {"second", SIGINT, SIGHUP},
      {"during an end", 0, SIGINT},
      {"second, while not taken", SIGHUP, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", then " + strsignal(c.second));
    const bool while_stopped = std::string(c.name).ends_with("not taken");
    const int status = in_child([&] {
      if (c.first != 0) {
        ::kill(::getpid(), c.first);
        wait_until_caught();
      } else {
        leave_at_once_on_stop_signal();
      }
      // Stopped and resumed, as an abandoned restart does: the second still leaves at once.
      if (while_stopped && stop_taking_stop_signals() != c.first) return 1;
      ::kill(::getpid(), c.second);
      if (while_stopped) resume_taking_stop_signals();
      ::pause();
      return 2;
    });
    EXPECT_TRUE(WIFEXITED(status)) << described(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.second) << described(status);
  }
}

// A signal the process was started with ignored (nohup) is neither blocked nor taken: it stays
// ignored, and nothing of it waits pending.
TEST(StopSignals, ASignalIgnoredAtStartStaysIgnored) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kChildBoundSeconds);
    ::signal(SIGHUP, SIG_IGN);
    take_stop_signals();
    catch_stop_signals(-1);
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&mask, SIGHUP) || !sigismember(&mask, SIGTERM)) ::_exit(1);
    ::kill(::getpid(), SIGHUP);
    ::usleep(20'000);
    if (pending(SIGHUP) || caught_stop_signal() != 0) ::_exit(2);
    ::kill(::getpid(), SIGTERM);
    wait_until_caught();
    ::_exit(caught_stop_signal() == SIGTERM ? kPassed : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kPassed) << described(status);
}

// The line of /proc/PID/status named `field`, in a file that a child wrote it to.
std::string status_field(const std::string& text, const std::string& field) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(field + ":")) return line.substr(field.size() + 1);
  }
  return "missing";
}

constexpr const char* kNone = "\t0000000000000000";
// TERM, INT and HUP as /proc shows a set of signals.
constexpr const char* kStopSet = "\t0000000000004003";

// `cat` writes its own status to `out`: it keeps the mask and the signals pending it started
// with, where a shell would clear the mask first.
const std::vector<std::string> kShowStatus = {"/bin/cat", "/proc/self/status"};

void open_as_standard_output(const std::filesystem::path& out) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

// A signal that comes after the last stop_taking stays pending, and blocked, across the exec
// that replaces the process: the new run takes it.
TEST(StopSignals, ASignalAfterTheStopStaysPendingAcrossTheExec) {
  testing::TempDir dir;
  const auto out = dir / "status";
  const int status = in_child([&] {
    if (stop_taking_stop_signals() != 0) return 1;
    ::kill(::getpid(), SIGTERM);
    open_as_standard_output(out);
    (void)platform::rerun(kShowStatus[0], kShowStatus);
    return 2;
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << described(status);
  const std::string text = testing::read_file(out);
  EXPECT_EQ(status_field(text, "ShdPnd"), "\t0000000000004000") << text;
  EXPECT_EQ(status_field(text, "SigBlk"), kStopSet) << text;
}

// A program the process starts begins without the block of the stop signals: through the
// attributes the opener gives, and through a plain posix_spawn, as a library such as GLib calls
// it. A mask the caller chose is left as it is.
TEST(StopSignals, AProgramStartedBeginsWithoutTheBlock) {
  testing::TempDir dir;
  enum class Attributes { Defaults, None, OwnMask };
  struct Case {
    const char* name;
    Attributes attributes;
    const char* blocked;
  };
  const Case cases[] = {
      {"defaults", Attributes::Defaults, kNone},
      {"none", Attributes::None, kNone},
      {"own-mask", Attributes::OwnMask, kStopSet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir / c.name;
    const int status = in_child([&] {
      posix_spawnattr_t attributes;
      posix_spawnattr_init(&attributes);
      if (c.attributes == Attributes::Defaults && give_default_signals(attributes) != 0) return 1;
      if (c.attributes == Attributes::OwnMask) {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        posix_spawnattr_setsigmask(&attributes, &mask);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
      }
      open_as_standard_output(out);
      const char* argv[] = {kShowStatus[0].c_str(), kShowStatus[1].c_str(), nullptr};
      pid_t pid = 0;
      if (::posix_spawn(&pid, argv[0], nullptr,
                        c.attributes == Attributes::None ? nullptr : &attributes,
                        const_cast<char**>(argv), environ) != 0) {
        return 2;
      }
      int child = 0;
      ::waitpid(pid, &child, 0);
      return WIFEXITED(child) && WEXITSTATUS(child) == 0 ? kPassed : 3;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kPassed) << described(status);
    const std::string text = testing::read_file(out);
    EXPECT_EQ(status_field(text, "SigBlk"), c.blocked) << text;
  }
}

}  // namespace
}  // namespace kelmo::shell
