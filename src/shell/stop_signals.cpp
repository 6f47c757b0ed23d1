#include "shell/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

namespace kelmo::shell {

namespace {

// Atomics that need no lock are safe in a handler, and keep the handler, which may run on any
// thread, and the backend in order.
std::atomic<int> caught{0};
std::atomic<int> wake_descriptor{-1};
std::atomic<bool> leave_at_once{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_signal(int number) {
  int none = 0;
  // A second signal, or one during an end: the caller does not want to wait any longer.
  if (leave_at_once.load() || !caught.compare_exchange_strong(none, number)) ::_exit(128 + number);
  const int saved = errno;
  const char byte = 's';
  (void)!::write(wake_descriptor.load(), &byte, 1);
  errno = saved;
}

}  // namespace

void catch_stop_signals(int wake_fd) {
  wake_descriptor = wake_fd;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&action.sa_mask, number);
  action.sa_flags = SA_RESTART;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction before {};
    if (::sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ::sigaction(number, &action, nullptr);
  }
}

int caught_stop_signal() { return caught.load(); }

void leave_at_once_on_stop_signal() { leave_at_once = true; }

}  // namespace kelmo::shell
