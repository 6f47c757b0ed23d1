/*
 * Turns a stop signal into a stored number and a wake-up byte, so that ordinary code can react
 * outside the handler.
 */
#include "shell/headless/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace kelmo::shell::headless {

namespace {

volatile sig_atomic_t caught = 0;
volatile sig_atomic_t wake_descriptor = -1;

void on_stop_signal(int number) {
  const int saved = errno;
  // Later signals still write a byte but keep the first number: INT, then TERM, reports INT.
  if (caught == 0) caught = number;
  const char byte = 's';
  (void)!::write(wake_descriptor, &byte, 1);
  // The interrupted code may be about to read errno, which write can change.
  errno = saved;
}

}  // namespace

void catch_stop_signals(int wake_fd) {
  // Set before any handler is installed, so that the handler finds the descriptor.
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

int caught_stop_signal() { return caught; }

}  // namespace kelmo::shell::headless
