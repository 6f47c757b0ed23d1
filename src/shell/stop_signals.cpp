#include "shell/stop_signals.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "support/platform.h"
#include "support/thread.h"

namespace kelmo::shell {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Enough for poll and a write; the sanitizers' frames included.
constexpr std::size_t kWatcherStack = 256 * 1024;

// What the watcher and the callers share; never destroyed, since the watcher runs until the
// process ends.
struct Watch {
  std::mutex mutex;
  std::condition_variable resumed;
  // Under mutex: whether the watcher takes signals, where it wakes the backend, and the
  // signals' descriptor (-1 when the process does not take them: a test binary, or a start-up
  // that could not).
  bool taking = true;
  int wake = -1;
  int descriptor = -1;
  sigset_t taken{};
  bool watching = false;  // its thread was started
};

Watch& watch() {
  static auto* shared = new Watch();
  return *shared;
}

std::atomic<int> caught{0};
std::atomic<bool> leave_at_once{false};

// With the watch's mutex held: the first signal asks for the end; a second, or one during an
// end, means the sender does not want to wait any longer.
void note(Watch& w, int number) {
  int none = 0;
  if (leave_at_once.load() || !caught.compare_exchange_strong(none, number)) ::_exit(128 + number);
  const char byte = 's';
  if (w.wake >= 0) (void)!::write(w.wake, &byte, 1);
}

void take_while_the_process_runs(Watch& w) {
  for (;;) {
    {
      std::unique_lock lock(w.mutex);
      w.resumed.wait(lock, [&] { return w.taking; });
    }
    pollfd ready{w.descriptor, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
    std::lock_guard lock(w.mutex);
    // Stopped meanwhile: what came stays pending, for the run that replaces this one.
    if (!w.taking) continue;
    if (const int number = platform::take_signal(w.descriptor); number != 0) note(w, number);
  }
  // Cannot happen with a valid descriptor. Should it, the signals come to this thread alone,
  // which leaves them to their default action rather than pending for ever.
  pthread_sigmask(SIG_UNBLOCK, &w.taken, nullptr);
}

}  // namespace

void take_stop_signals() {
  Watch& w = watch();
  // Afresh: a child forked from a process that had noted a signal, or was ending, is neither.
  caught = 0;
  leave_at_once = false;
  sigset_t taken;
  sigemptyset(&taken);
  bool any = false;
  for (int number : kStopSignals) {
    struct sigaction before {};
    if (::sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaddset(&taken, number);
    any = true;
  }
  if (!any) return;
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  auto descriptor = platform::open_signal_descriptor(taken);
  if (!descriptor) {
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    return;
  }
  {
    std::lock_guard lock(w.mutex);
    w.descriptor = *descriptor;
    w.taken = taken;
    w.watching = false;  // a child forked from a process that watched has no such thread
    // One that came during the exec of a restart is noted before anything else runs, so the
    // backend's first look sees it.
    if (const int number = platform::take_signal(w.descriptor); number != 0) note(w, number);
  }
}

namespace {
// With the watch's mutex held: starts the thread that takes the signals, once. Until then they
// wait, blocked, pending: none is lost and none meets its default action. It starts when a
// backend first waits for them, not at start-up, where a thread more made the first answer
// slower.
void start_watcher(Watch& w) {
  if (w.descriptor < 0 || w.watching) return;
  w.watching = true;
  auto started = start_detached_thread({"stop-signals", kWatcherStack},
                                       [&w] { take_while_the_process_runs(w); });
  if (!started) {
    ::close(w.descriptor);
    w.descriptor = -1;
    pthread_sigmask(SIG_UNBLOCK, &w.taken, nullptr);
  }
}
}  // namespace

void catch_stop_signals(int wake_fd) {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  w.wake = wake_fd;
  start_watcher(w);
  const char byte = 's';
  if (caught.load() != 0 && wake_fd >= 0) (void)!::write(wake_fd, &byte, 1);
}

int caught_stop_signal() { return caught.load(); }

void leave_at_once_on_stop_signal() { leave_at_once = true; }

int stop_taking_stop_signals() {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  w.taking = false;
  if (const int noted = caught.load(); noted != 0) return noted;
  if (w.descriptor < 0) return 0;
  const int pending = platform::take_signal(w.descriptor);
  if (pending != 0) note(w, pending);
  return pending;
}

void resume_taking_stop_signals() {
  Watch& w = watch();
  {
    std::lock_guard lock(w.mutex);
    w.taking = true;
  }
  w.resumed.notify_all();
}

int give_default_signals(posix_spawnattr_t& attributes) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t taken;
  {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    taken = w.taken;
  }
  if (const int error = posix_spawnattr_setsigmask(&attributes, &none); error != 0) return error;
  if (const int error = posix_spawnattr_setsigdefault(&attributes, &taken); error != 0) {
    return error;
  }
  return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace kelmo::shell

// Libraries start programs too: GLib starts WebKit's web and network processes with posix_spawn
// and sets no signal mask, so they would begin with this process's block of the stop signals,
// and a TERM sent to them would stay pending. A program that loads the window module exports
// these two (src/shell/gtk/host_symbols.list), so the libraries' calls come here: unless the
// caller chose the new program's mask, it is the caller's without the stop signals taken.
namespace {

using SpawnFunction = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                              const posix_spawnattr_t*, char* const[], char* const[]);

int spawn_without_the_block(const char* name, pid_t* pid, const char* file,
                            const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* given, char* const argv[],
                            char* const envp[]) {
  auto real = reinterpret_cast<SpawnFunction>(::dlsym(RTLD_NEXT, name));
  if (real == nullptr) return ENOSYS;
  // Set once at start-up, before any other thread runs, and only read since.
  const sigset_t& taken = kelmo::shell::watch().taken;
  short flags = 0;
  if (given != nullptr) posix_spawnattr_getflags(given, &flags);
  if (sigisemptyset(&taken) || (flags & POSIX_SPAWN_SETSIGMASK) != 0) {
    return real(pid, file, actions, given, argv, envp);
  }
  // The caller's attributes, field by field, for they cannot be copied whole, and its mask.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (given != nullptr) {
    pid_t group = 0;
    sigset_t defaults;
    int policy = 0;
    sched_param parameters{};
    posix_spawnattr_getpgroup(given, &group);
    posix_spawnattr_setpgroup(&attributes, group);
    posix_spawnattr_getsigdefault(given, &defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_getschedpolicy(given, &policy);
    posix_spawnattr_setschedpolicy(&attributes, policy);
    posix_spawnattr_getschedparam(given, &parameters);
    posix_spawnattr_setschedparam(&attributes, &parameters);
  }
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  for (int number : kelmo::shell::kStopSignals) {
    if (sigismember(&taken, number)) sigdelset(&mask, number);
  }
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setflags(&attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
  const int result = real(pid, file, actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  return result;
}

}  // namespace

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[],
                           char* const envp[]) {
  return spawn_without_the_block("posix_spawn", pid, path, actions, attributes, argv, envp);
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[],
                            char* const envp[]) {
  return spawn_without_the_block("posix_spawnp", pid, file, actions, attributes, argv, envp);
}
